#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/command_line.h"

namespace {

using Args = std::vector<std::string>;

TEST(ShellCommandLine, SplitsByTheWindowsRules) {
  const std::pair<const char*, Args> cases[] = {
      {"KQStreamer.exe", {}},
      {"\"C:\\Program Files\\KQ\\KQStreamer.exe\" --demo", {"--demo"}},
      {"C:\\a\"b c\"d.exe --port 9000", {"--port", "9000"}},
      {"p  a\t\tb   ", {"a", "b"}},
      {"p \"a b\" c", {"a b", "c"}},
      {"p a\\\\b", {"a\\\\b"}},                      // backslashes without a quote are literal
      {"p a\\\\\"b c\"", {"a\\b c"}},                // 2n backslashes + quote: n and a toggle
      {"p a\\\\\\\"b", {"a\\\"b"}},                  // 2n+1 backslashes + quote: n and a quote
      {"p \"a\"\"b\"", {"a\"b"}},                    // two quotes inside quotes: one quote
      {"p \"\"", {""}},                              // an empty quoted argument
      {"p \"C:\\dir with space\\\\\" x", {"C:\\dir with space\\", "x"}},
      {"p \"unterminated arg", {"unterminated arg"}},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(kq::split_command_line(line), expected) << line;
  }
}

TEST(ShellCommandLine, OptionsTable) {
  struct Case {
    Args args;
    std::uint16_t port;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {{}, 8870, std::nullopt},
      {{"--port", "9000"}, 9000, std::nullopt},
      {{"--port", "+9000"}, 9000, std::nullopt},
      {{"--port", "abc"}, 8870, std::nullopt},
      {{"--port", "-1"}, 8870, std::nullopt},
      {{"--port", "70000"}, 8870, std::nullopt},
      {{"--port", ""}, 8870, std::nullopt},
      {{"--port", "0"}, 0, std::nullopt},
      {{"--port", "65535"}, 65535, std::nullopt},
      {{"--port"}, 8870, std::nullopt},                      // last argument: ignored
      {{"--demo", "--port"}, 8870, std::nullopt},
      {{"--port", "abc", "--port", "9000"}, 8870, std::nullopt},  // the first decides
      {{"--role", "both"}, 8870, "both"},
      {{"--role", "receiver", "--role", "sender"}, 8870, "receiver"},
      {{"--role", "admin", "--role", "both"}, 8870, std::nullopt},
      {{"--role", "Sender"}, 8870, std::nullopt},
      {{"--role"}, 8870, std::nullopt},
      {{"--PORT", "9000", "-port", "9001"}, 8870, std::nullopt},  // case-sensitive, whole words
  };
  for (const auto& c : cases) {
    auto options = kq::parse_options(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(options.port, c.port) << shown;
    EXPECT_EQ(options.role, c.role) << shown;
  }
}

TEST(ShellCommandLine, FlagsAndDerivedSwitches) {
  auto none = kq::parse_options({"unknown", "--Demo"});
  EXPECT_FALSE(none.demo);
  EXPECT_FALSE(none.skip_probe());
  EXPECT_FALSE(none.no_open());

  auto demo = kq::parse_options({"x", "--demo"});
  EXPECT_TRUE(demo.demo);
  EXPECT_TRUE(demo.skip_probe());
  EXPECT_FALSE(demo.no_open());

  auto no_window = kq::parse_options({"--no-window"});
  EXPECT_TRUE(no_window.skip_probe());
  EXPECT_TRUE(no_window.no_open());

  auto startup = kq::parse_options({"--startup", "--no-tray"});
  EXPECT_FALSE(startup.skip_probe());
  EXPECT_TRUE(startup.no_open());
  EXPECT_TRUE(startup.no_tray);

  auto uninstall = kq::parse_options({"--uninstall", "--si", "--no-elevate"});
  EXPECT_TRUE(uninstall.uninstall);
  EXPECT_TRUE(uninstall.silent);
  EXPECT_TRUE(uninstall.no_elevate);
  EXPECT_TRUE(kq::parse_options({"--yes"}).silent);
}

TEST(ShellCommandLine, HelpIsAskedByWholeArgumentOnly) {
  const std::pair<Args, bool> cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--demo", "--port", "9000", "-h"}, true},
      {{"--unknown", "--help"}, true},
      {{}, false},
      {{"--HELP"}, false},
      {{"-help"}, false},
      {{"--help=1"}, false},
      {{"-H"}, false},
      {{"--helpme", "h"}, false},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(kq::wants_help(args), expected) << shown;
  }
}

TEST(ShellCommandLine, HelpListsEveryOptionOnALineOfItsOwn) {
  const std::string text = kq::help_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // The first word of each option line names the option; each option the program reads
  // appears as exactly one line.
  const char* options[] = {"--help,",  "--port",      "--role",         "--no-window",   "--startup",
                           "--no-tray", "--demo",     "--uninstall",    "--yes,",        "--no-elevate",
                           "--apply-update", "--version", "--from-version", "--quiet", "--no-relaunch"};
  for (const char* option : options) {
    int found = 0;
    for (const auto& line : lines) {
      std::size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      std::string word = line.substr(first, line.find(' ', first) - first);
      if (word == option) ++found;
    }
    EXPECT_EQ(found, 1) << option;
  }
  EXPECT_NE(text.find("--help, -h "), std::string::npos);
  EXPECT_NE(text.find("--yes, --si "), std::string::npos);
}

TEST(ShellCommandLine, ApplyUpdateRequest) {
  EXPECT_FALSE(kq::parse_apply_update({"--apply-update", "C:\\new"}).has_value());
  EXPECT_FALSE(kq::parse_apply_update({"--demo"}).has_value());

  auto two = kq::parse_apply_update({"--apply-update", "C:\\new", "C:\\app", "--version", "1.2"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->new_dir, "C:\\new");
  EXPECT_EQ(two->install_dir, "C:\\app");
  EXPECT_EQ(two->pid, 0u);  // "--version" is not a number
  EXPECT_EQ(two->version, "1.2");
  EXPECT_EQ(two->from_version, "");
  EXPECT_FALSE(two->quiet);

  auto full = kq::parse_apply_update({"--quiet", "--apply-update", "n", "i", "4242", "--from-version",
                                      "0.1.22", "--no-relaunch", "--version", "0.1.23"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->pid, 4242u);
  EXPECT_EQ(full->version, "0.1.23");
  EXPECT_EQ(full->from_version, "0.1.22");
  EXPECT_TRUE(full->quiet);
  EXPECT_TRUE(full->no_relaunch);

  EXPECT_EQ(kq::parse_apply_update({"--apply-update", "n", "i", "4294967295"})->pid, 4294967295u);
  EXPECT_EQ(kq::parse_apply_update({"--apply-update", "n", "i", "4294967296"})->pid, 0u);
  EXPECT_EQ(kq::parse_apply_update({"--apply-update", "n", "i", "-5"})->pid, 0u);
}

}  // namespace
