// Test support for the settings and persistence tests: a fresh data folder per test, named by
// KQS_DATA, and environment helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kq/core/files.h"
#include "kq/core/paths.h"

namespace kq::testing_support {

inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
#endif
}

inline std::filesystem::path unique_temp_folder(const std::string& tag) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("kq-config-" + tag + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
          std::to_string(++counter));
}

inline std::string file_text(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file(path);
  return bytes ? *bytes : std::string("<unreadable>");
}

// Points KQS_DATA at a folder of its own (not created) for the test's lifetime.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_env("KQS_DATA");
    folder_ = unique_temp_folder("data");
    set_env("KQS_DATA", path_to_utf8(folder_));
  }
  void TearDown() override {
    set_env("KQS_DATA", saved_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<std::string> saved_;
  std::filesystem::path folder_;
};

}  // namespace kq::testing_support
