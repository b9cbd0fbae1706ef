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
