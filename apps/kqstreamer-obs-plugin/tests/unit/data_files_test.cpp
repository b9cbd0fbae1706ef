#include "receive/data_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace kq {
namespace {

namespace fs = std::filesystem;

class DataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kq_obs_data_" + std::to_string(current_process_id()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(DataFilesTest, DeviceIdComesFromTheApplicationsSettings) {
  const std::string fallback = "obs-" + std::to_string(current_process_id());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"lang":"es","device_id":"a1b2c3d4e5f60718","pin":"1234"})", "a1b2c3d4e5f60718"},
      {"{\"device_id\": \"id-1\"}\n  ", "id-1"},
      {R"({"device_id":""})", fallback},
      {R"({"device_id":7})", fallback},
      {R"({"device_id":"x"} trailing)", fallback},
      {"not json", fallback},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(local_device_id_from(write("config.json", text)), id) << text;
  }
  EXPECT_EQ(local_device_id_from(dir_ / "missing.json"), fallback);
}

TEST_F(DataFilesTest, FilesLieInTheApplicationsDataFolder) {
  const auto base = local_app_data_base();
  if (base) {
    EXPECT_EQ(paired_store_path(), *base / "KQStreamer" / "data" / "paired.json");
    EXPECT_EQ(app_config_path(), *base / "KQStreamer" / "data" / "config.json");
  } else {
    EXPECT_EQ(paired_store_path(), fs::path("paired.json"));
  }
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  std::wstring wide_name(name, name + std::strlen(name));
  std::wstring wide_value = value ? std::wstring(value, value + std::strlen(value)) : std::wstring();
  SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
#else
  if (value) setenv(name, value, 1); else unsetenv(name);
#endif
}

TEST_F(DataFilesTest, LocalAppDataWinsAndItsAbsenceFallsBack) {
  set_env("LOCALAPPDATA", "/srv/kq-local");
  EXPECT_EQ(paired_store_path(), fs::path("/srv/kq-local") / "KQStreamer" / "data" / "paired.json");
  set_env("LOCALAPPDATA", nullptr);
#if defined(_WIN32)
  EXPECT_EQ(paired_store_path(), fs::path("paired.json"));
#else
  set_env("XDG_DATA_HOME", "relative/ignored");
  set_env("HOME", "/home/streamer");
  EXPECT_EQ(paired_store_path(), fs::path("/home/streamer/.local/share/KQStreamer/data/paired.json"));
  set_env("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(app_config_path(), fs::path("/xdg/KQStreamer/data/config.json"));
  set_env("XDG_DATA_HOME", nullptr);
  set_env("HOME", nullptr);
  EXPECT_EQ(paired_store_path(), fs::path("paired.json"));
#endif
}

TEST_F(DataFilesTest, KqsDataMovesTheFilesAsItMovesTheApplications) {
  // Taken as it stands, as the application takes it, whatever LOCALAPPDATA says.
  set_env("LOCALAPPDATA", "/srv/kq-local");
  const std::pair<const char*, fs::path> cases[] = {
      {"/srv/kq-data", fs::path("/srv/kq-data") / "paired.json"},
      {"relative/kq", fs::path("relative/kq") / "paired.json"},
      {"", fs::path("paired.json")},  // the working folder, as for the application
  };
  for (const auto& [value, expected] : cases) {
    set_env("KQS_DATA", value);
    EXPECT_EQ(paired_store_path(), expected) << value;
    EXPECT_EQ(app_config_path(), expected.parent_path() / "config.json") << value;
  }
#if !defined(_WIN32)
  // A value that is not valid Unicode counts as unset.
  set_env("KQS_DATA", "/srv/\xff");
  EXPECT_EQ(paired_store_path(), fs::path("/srv/kq-local/KQStreamer/data/paired.json"));
#endif
  set_env("KQS_DATA", nullptr);
  set_env("LOCALAPPDATA", nullptr);
}

TEST_F(DataFilesTest, ReadSmallFileRefusesOversizedFiles) {
  const fs::path path = write("big.json", std::string(10000, 'x'));
  EXPECT_EQ(read_small_file(path, 10000)->size(), 10000u);
  EXPECT_FALSE(read_small_file(path, 9999).has_value());
  EXPECT_FALSE(read_small_file(dir_ / "none").has_value());
}

}  // namespace
}  // namespace kq
