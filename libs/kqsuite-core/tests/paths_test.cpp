/*
 * Checks the path and environment helpers: the running program's location, a data folder that can
 * be registered only once per process, environment lookups that must be valid UTF-8, the Linux
 * fallback order for the local app-data folder, JSON files that must hold exactly one value, and
 * UTF-8 round trips through filesystem paths. Tests that change the environment set and clear
 * their own variables, and the Linux fallback test restores the three variables it changes.
 */
#include "kq/core/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "kq/core/files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kq {
namespace {

// Creates a new folder under the system temp directory, named with a steady-clock tick count so
// that separate runs and tags do not collide; create_directories also succeeds when the folder
// already exists.
std::filesystem::path fresh_folder(const char* tag) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (std::string("kq-paths-") + tag + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(ExeDir, IsTheFolderOfTheRunningProgram) {
  std::optional<std::filesystem::path> self = exe_path();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(std::filesystem::exists(*self));
  // The extension is dropped, so the same name matches with or without .exe.
  EXPECT_EQ(self->filename().replace_extension().string(), "kqsuite_core_tests");
  EXPECT_EQ(exe_dir(), self->parent_path());
}

TEST(DataDir, FirstRegistrationWins) {
  // One test, in order: this state is process-wide and set once.
  EXPECT_EQ(exe_data_dir(), exe_dir() / "data");
  // Until this first call the data folder is exe_dir()/data, as checked above; this call fixes it
  // for the rest of the process.
  set_data_dir(path_from_utf8("/tmp/kq-first"));
  EXPECT_EQ(exe_data_dir(), path_from_utf8("/tmp/kq-first"));
  // A second registration is ignored and does not replace the first.
  set_data_dir(path_from_utf8("/tmp/kq-second"));
  EXPECT_EQ(exe_data_dir(), path_from_utf8("/tmp/kq-first"));
}

TEST(GetEnv, UnsetEmptyAndInvalidValues) {
#ifdef _WIN32
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", L"valor \u00f3");
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), "valor \xC3\xB3");
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", L"");
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), "");
  // 0xD800 on its own is an unpaired surrogate with no UTF-8 form, so get_env must give nullopt
  // instead of a mangled string.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", lone);
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), std::nullopt);
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", nullptr);
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), std::nullopt);
  // A 5000-character value must come back whole, not cut short.
  std::wstring long_value(5000, L'x');
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", long_value.c_str());
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), std::string(5000, 'x'));
  SetEnvironmentVariableW(L"KQ_TEST_VALUE", nullptr);
#else
  setenv("KQ_TEST_VALUE", "valor \xC3\xB3", 1);
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), "valor \xC3\xB3");
  setenv("KQ_TEST_VALUE", "", 1);
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), "");
  // 0xFF never occurs in valid UTF-8, so this value reads as absent, the same as an unset
  // variable.
  setenv("KQ_TEST_VALUE", "bad \xFF", 1);
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), std::nullopt);
  unsetenv("KQ_TEST_VALUE");
  EXPECT_EQ(get_env("KQ_TEST_VALUE"), std::nullopt);
#endif
}

#ifndef _WIN32
TEST(LocalAppDataDir, LinuxFallsBackThroughXdgAndHome) {
  const char* saved[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::optional<std::string> old[3];
  // Saves the current values so they can be restored at the end; nullopt records a variable that
  // was unset.
  for (int i = 0; i < 3; ++i) old[i] = get_env(saved[i]);

  setenv("LOCALAPPDATA", "/la", 1);
  setenv("XDG_DATA_HOME", "/xdg", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/la"));
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/xdg"));
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/home/u/.local/share"));
  unsetenv("XDG_DATA_HOME");
  // With neither XDG_DATA_HOME nor HOME set there is no folder to offer.
  unsetenv("HOME");
  EXPECT_EQ(local_app_data_dir(), std::nullopt);

  for (int i = 0; i < 3; ++i) {
    if (old[i]) {
      setenv(saved[i], old[i]->c_str(), 1);
    } else {
      unsetenv(saved[i]);
    }
  }
}
#endif

TEST(ReadJsonFile, OnlyWhiteSpaceMayFollowTheValue) {
  const std::filesystem::path folder = fresh_folder("json");
  struct Case {
    std::string bytes;
    bool readable;
  };
  // Each case is written over the same file; readable says whether read_json_file must return a
  // value for those bytes.
  const Case cases[] = {
      {R"({"a": 1})", true},
      {"{\"a\": 1}\r\n\n \t\n", true},
      {"[1, 2]", true},
      {"{\"a\": 1}x", false},
      {"{\"a\": 1}{}", false},
      {"", false},
      {"  ", false},
      {"\xEF\xBB\xBF{\"a\": 1}", false},
      {"{\"a\": 1", false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = folder / "f.json";
    ASSERT_TRUE(write_file_replace(file, c.bytes).ok());
    std::optional<JsonValue> value = read_json_file(file);
    EXPECT_EQ(value.has_value(), c.readable) << c.bytes;
  }
  // After the loop the file still holds the last case, an unclosed object, so reading it again
  // gives nothing.
  std::optional<JsonValue> value = read_json_file(folder / "f.json");
  EXPECT_FALSE(value.has_value());
  ASSERT_TRUE(write_file_replace(folder / "f.json", R"({"k": [true, null]})").ok());
  value = read_json_file(folder / "f.json");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_compact(*value), R"({"k":[true,null]})");
  // A missing file gives nullopt, the same as unreadable content.
  EXPECT_FALSE(read_json_file(folder / "missing.json").has_value());
  std::filesystem::remove_all(folder);
}

TEST(PathText, Utf8RoundTrip) {
  // Mixes a folder separator with multi-byte UTF-8 sequences, all of which must survive the trip
  // through a filesystem path.
  const std::string text = "carpeta/Micr\xC3\xB3" "fono \xF0\x9F\x98\x80";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

}  // namespace
}  // namespace kq
