#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "config/data_file.h"
#include "config/data_folder.h"
#include "config/identity.h"
#include "config/log.h"
#include "config_test_support.h"

namespace kq {
namespace {

using testing_support::DataFolderTest;
using testing_support::file_text;
using testing_support::set_env;

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) : names_(std::move(names)) {
    for (const char* name : names_) saved_.push_back(get_env(name));
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) set_env(names_[i], saved_[i]);
  }

 private:
  std::vector<const char*> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(DataFolder, ChosenFromTheEnvironmentInOrder) {
  EnvGuard guard({"KQS_DATA", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"});
  set_env("KQS_DATA", std::string(" /some where/ "));
  set_env("LOCALAPPDATA", std::string("/local"));
  EXPECT_EQ(data_folder(), path_from_utf8(" /some where/ "));  // as it stands, not trimmed
  set_env("KQS_DATA", std::string("relative"));
  EXPECT_EQ(data_folder(), path_from_utf8("relative"));
#ifndef _WIN32
  // Windows cannot hold an empty variable through _putenv_s; it removes it instead.
  set_env("KQS_DATA", std::string(""));
  EXPECT_EQ(data_folder(), std::filesystem::path());
#endif
  set_env("KQS_DATA", std::nullopt);
  EXPECT_EQ(data_folder(), path_from_utf8("/local") / "KQStreamer" / "data");
  set_env("LOCALAPPDATA", std::nullopt);
#ifndef _WIN32
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
#endif
  EXPECT_EQ(data_folder(), exe_data_dir());
}

#ifndef _WIN32
TEST(DataFolder, ValueThatIsNotUnicodeCountsAsUnset) {
  EnvGuard guard({"KQS_DATA", "LOCALAPPDATA"});
  set_env("KQS_DATA", std::string("/bad\xFF"));
  set_env("LOCALAPPDATA", std::string("/local"));
  EXPECT_EQ(data_folder(), std::filesystem::path("/local/KQStreamer/data"));
}
#endif

TEST(LogLine, ZeroPaddedStampThenTheTextAsItStands) {
  EXPECT_EQ(format_log_line({2026, 3, 7, 9, 5, 2}, "[RED] hola"),
            "2026-03-07 09:05:02 [RED] hola\n");
  EXPECT_EQ(format_log_line({2026, 12, 31, 23, 59, 59}, "a\nb"), "2026-12-31 23:59:59 a\nb\n");
  EXPECT_EQ(format_log_line({2026, 1, 1, 0, 0, 0}, ""), "2026-01-01 00:00:00 \n");
}

using WriteLog = DataFolderTest;

TEST_F(WriteLog, CreatesTheFolderAndAppendsStampedLines) {
  write_log("primera");
  write_log("[CONTROL] segunda");
  const std::string text = file_text(folder() / "kqstreamer.log");
  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d primera\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[CONTROL\] segunda\n)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(WriteLog, RotatesOnlyAFileLargerThanTwoMebibytes) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path log = folder() / "kqstreamer.log";
  const std::filesystem::path previous = folder() / "kqstreamer.anterior.log";

  ASSERT_TRUE(write_file_replace(log, std::string(2097152, 'x')).ok());
  write_log("kept");
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_GT(std::filesystem::file_size(log), 2097152u);

  ASSERT_TRUE(write_file_replace(previous, "older").ok());
  write_log("new file");
  EXPECT_EQ(std::filesystem::file_size(previous), 2097152u + 25u);  // the old log, whole
  const std::string fresh = file_text(log);
  EXPECT_EQ(fresh.size(), 29u);
  EXPECT_EQ(fresh.substr(19), " new file\n");
}

TEST_F(WriteLog, ConcurrentCallsNeverInterleaveOrRotateTwice) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path log = folder() / "kqstreamer.log";
  ASSERT_TRUE(write_file_replace(log, std::string(2097153, 'x')).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) write_log("hilo " + std::to_string(t) + " linea " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The big file went to the predecessor once; the new log holds all 400 lines whole.
  EXPECT_EQ(std::filesystem::file_size(folder() / "kqstreamer.anterior.log"), 2097153u);
  const std::string text = file_text(log);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d hilo \d linea \d+)");
  std::size_t lines = 0, start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

TEST_F(WriteLog, FailureIsSilent) {
  // The data folder's place is taken by a file: nothing can be created, nothing is reported.
  std::filesystem::create_directories(folder().parent_path());
  ASSERT_TRUE(write_file_replace(folder(), "not a folder").ok());
  write_log("lost");
  EXPECT_EQ(file_text(folder()), "not a folder");
  std::filesystem::remove(folder());
}

TEST(LogSafe, EscapesControlsAndCutsLongText) {
  struct Case {
    std::string in, out;
    std::size_t max;
  };
  const Case cases[] = {
      {"PC-Juegos", "PC-Juegos", 120},
      {"Micr\xC3\xB3" "fono \xF0\x9F\x98\x80", "Micr\xC3\xB3" "fono \xF0\x9F\x98\x80", 120},
      {"evil\n2026-01-01 00:00:00 [CONTROL] fake", "evil\\u000A2026-01-01 00:00:00 [CONTROL] fake", 120},
      {"a\rb\tc\x1B[31m", "a\\u000Db\\u0009c\\u001B[31m", 120},
      {"back\\slash", "back\\\\slash", 120},
      {"bad\xFF\xC3", "bad\\xFF\\xC3", 120},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xAE" "x", "\\u0085\\u2028\\u202Ex", 120},
      {"\x7F", "\\u007F", 120},
      {"A\xD8\x9C" "B\xE2\x81\xA6" "C", "A\\u061CB\\u2066C", 120},
      {"\xE2\x80\x8B\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF\xC2\xAD\xE1\xA0\x8E", "\\u200B\\u200D\\u2060\\uFEFF\\u00AD\\u180E", 120},
      {"PC\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", "PC\\U000E0041\\U000E007F", 120},
      {"\xE2\x80\xA9", "\\u2029", 120},
      {"e\xCC\x81\xCC\x81 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "e\xCC\x81\xCC\x81 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 120},
      // Letters and marks that draw nothing, and a pile of marks past the third on one letter.
      {"\xE1\x85\x9F\xE1\x85\xA0PC\xE3\x85\xA4\xEF\xBE\xA0", "\\u115F\\u1160PC\\u3164\\uFFA0", 120},
      {"P\xCD\x8F" "C", "P\\u034FC", 120},
      {"Z\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xE2\x83\x9D" "a\xCC\x81",
       "Z\xCC\x81\xCC\x81\xCC\x81\\u0301\\u20DDa\xCC\x81", 120},
      {"e\xCC\x81\xE2\x80\x8D\xCC\x81\xCC\x81\xCC\x81", "e\xCC\x81\\u200D\xCC\x81\xCC\x81\\u0301", 120},
      {"\\\xCC\x81\xCC\x81\xCC\x81\xCC\x81", "\\\\\xCC\x81\xCC\x81\xCC\x81\\u0301", 120},
      {"abcdef", "abc...", 3},
      {"\xC3\xB3\xC3\xB3\xC3\xB3\xC3\xB3", "\xC3\xB3\xC3\xB3...", 2},
      {"abc", "abc", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(log_safe(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(log_safe(std::string(5000, 'n')), std::string(120, 'n') + "...");
}

TEST(RandomHex, LowerCaseHexOfTheRequestedLength) {
  const std::regex hex("[0-9a-f]*");
  for (std::size_t n : {0u, 8u, 12u, 24u}) {
    const std::string a = random_hex(n);
    EXPECT_EQ(a.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(a, hex)) << a;
    if (n > 0) {
      EXPECT_NE(a, random_hex(n));
    }
  }
}

TEST(Pin, FourDigitsFromTheRemainder) {
  struct Case {
    std::uint32_t number;
    const char* pin;
  };
  const Case cases[] = {{0, "0000"},       {7, "0007"},         {999, "0999"},
                        {1000, "1000"},    {9999, "9999"},      {10000, "0000"},
                        {123456, "3456"},  {4294967295u, "7295"}, {20042, "0042"}};
  for (const Case& c : cases) EXPECT_EQ(pin_from_number(c.number), c.pin);
  const std::regex digits("[0-9]{4}");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(new_pin(), digits));
}

TEST(DefaultDeviceName, ComputerNameThenTheSystemsHostName) {
  EnvGuard guard({"COMPUTERNAME", "HOSTNAME"});
  set_env("COMPUTERNAME", std::string(" GAMING-PC "));
  set_env("HOSTNAME", std::string("linuxbox"));
  EXPECT_EQ(default_device_name(), " GAMING-PC ");
  // Without COMPUTERNAME the system's own host name names the device (two Linux computers are
  // told apart), before HOSTNAME.
  set_env("COMPUTERNAME", std::nullopt);
#ifdef _WIN32
  EXPECT_NE(default_device_name(), "linuxbox");
  EXPECT_FALSE(default_device_name().empty());
#else
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string host;
  std::getline(kernel, host);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(default_device_name(), host);
#endif
}

using DataFile = DataFolderTest;

TEST_F(DataFile, SavesCreateTheFolderAndOlderGenerationsNeverWin) {
  const std::filesystem::path file = folder() / "sub" / "config.json";
  ASSERT_TRUE(save_data_file(file, "gen 5", FileAccess::Default, 5).ok());
  EXPECT_EQ(file_text(file), "gen 5");
  ASSERT_TRUE(save_data_file(file, "gen 3", FileAccess::Default, 3).ok());
  EXPECT_EQ(file_text(file), "gen 5");
  ASSERT_TRUE(save_data_file(file, "gen 6", FileAccess::Default, 6).ok());
  EXPECT_EQ(file_text(file), "gen 6");
  ASSERT_TRUE(save_data_file(file, "plain").ok());
  EXPECT_EQ(file_text(file), "plain");
}

TEST_F(DataFile, KeepBadCopyMovesTheFileAside) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path file = folder() / "channels.json";
  ASSERT_TRUE(keep_bad_copy(file).ok());  // nothing there: nothing to do
  EXPECT_FALSE(std::filesystem::exists(bad_copy_path(file)));
  ASSERT_TRUE(write_file_replace(file, "[{broken").ok());
  ASSERT_TRUE(write_file_replace(bad_copy_path(file), "older").ok());
  ASSERT_TRUE(keep_bad_copy(file).ok());
  EXPECT_EQ(bad_copy_path(file).filename(), "channels.json.bad");
  EXPECT_EQ(file_text(bad_copy_path(file)), "[{broken");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DataFile, LoadJsonFileReadsOneDocument) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path file = folder() / "estado.json";
  ASSERT_TRUE(write_file_replace(file, "{\"a\": [1]}\n\n").ok());
  std::optional<JsonValue> value = load_json_file(file);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_json_compact(*value), R"({"a":[1]})");
  for (const char* bad : {"\xEF\xBB\xBF{}", "{}{}", "{} x", "", "\"\xFF\""}) {
    ASSERT_TRUE(write_file_replace(file, bad).ok());
    EXPECT_FALSE(load_json_file(file).has_value()) << bad;
  }
  EXPECT_FALSE(load_json_file(folder() / "missing.json").has_value());
}

}  // namespace
}  // namespace kq
