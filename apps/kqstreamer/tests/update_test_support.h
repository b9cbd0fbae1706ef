// Test support for the updater: a scratch folder, whole trees as path -> content maps, and
// small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "kq/core/files.h"
#include "kq/core/paths.h"

namespace kq::update_testing {

namespace fs = std::filesystem;

inline fs::path scratch_folder(const std::string& tag) {
  static int counter = 0;
  fs::path folder = fs::temp_directory_path() /
                    ("kq-update-" + tag + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                     std::to_string(++counter));
  fs::create_directories(folder);
  return folder;
}

inline void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(write_file_replace(file, content)) << file;
}

inline std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes ? *bytes : std::string("<missing>");
}

// Every file below the folder, by its path relative to the folder ("/" separated).
inline std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) {
      files[fs::relative(it->path(), folder).generic_string()] = text_of(it->path());
    }
  }
  return files;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace kq::update_testing

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "update/update_state.h"

namespace kq::update_testing {

// A stand-in for the HTTPS client: answers every request with one status and body, handed to
// the sink in pieces of at most 7 bytes so the sink sees many pieces.
struct FakeServer {
  std::uint16_t status = 200;
  std::string body;
  std::optional<std::string> error;
  std::function<void()> during;  // runs once while the next request is open
  std::vector<std::string> urls;
  std::vector<HttpHeaders> headers;
  std::vector<std::int32_t> timeouts;

  HttpFetch fetch() {
    return [this](std::string_view url, const HttpHeaders& h, const HttpGetOptions& options) -> Result<WebResponse> {
      urls.emplace_back(url);
      headers.push_back(h);
      timeouts.push_back(options.timeout_ms);
      if (during) {
        auto once = std::move(during);  // runs once
        during = nullptr;
        once();
      }
      if (error) return Error{*error};
      WebResponse response;
      response.status = status;
      for (std::size_t at = 0; at < body.size(); at += 7) {
        std::string_view piece = std::string_view(body).substr(at, 7);
        if (options.sink) {
          if (!(*options.sink)(piece)) break;
        } else {
          response.body.append(piece);
        }
      }
      return response;
    };
  }
};

inline UpdateConfig test_config(const fs::path& root) {
  UpdateConfig config;
  config.data_dir = root / "datos";
  config.program_dir = root / "programa";
  config.program_file = root / "programa" / "KQStreamer";
  config.current_version = "0.1.23";
  config.public_key_text = KQ_UPDATE_TEST_PUBLIC_KEY "\n";
  config.manifest_url = "https://updates.example.com/kqstreamer/latest.json";
  config.page_url = "https://www.example.com/kqstreamer/";
  return config;
}

}  // namespace kq::update_testing
