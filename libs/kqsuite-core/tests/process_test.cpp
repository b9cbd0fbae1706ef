/*
 * Tests process launching, command-line quoting, process listing and termination, and the
 * PowerShell argument helpers. The test binary runs itself as the child: run_self puts a mode name
 * in KQ_PROCESS_TEST_CHILD before calling run_hidden, and the static initialiser
 * child_mode_checked finds that variable in the child, performs the mode and exits before any test
 * runs. Each mode produces output or an exit code that the matching test compares with what
 * run_hidden reports, so argument passing, stream capture, exit codes, empty input, byte decoding
 * and time-outs are all checked against a real process.
 */
#include "kq/core/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/json.h"
#include "kq/os_error.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "kq/core/wide.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// This test program doubles as the child the tests start: with KQ_PROCESS_TEST_CHILD set in
// its environment it does that job and exits before the tests' main runs.
namespace {

// Set only around a launch, so the parent's later tests and its other child launches see the
// variable cleared.
const char* const kChildVariable = "KQ_PROCESS_TEST_CHILD";

// Recovers this process's arguments, without the program name, exactly as the system delivered
// them, so the args mode can echo them back.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
#ifdef _WIN32
  int count = 0;
  // CommandLineToArgvW re-parses the whole command line into one allocation, which LocalFree
  // releases below.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(kq::from_wide(wide[i]));
  if (wide != nullptr) LocalFree(wide);
#else
  // /proc/self/cmdline holds the program name and then each argument, every one followed by a NUL
  // byte.
  kq::Result<std::string> cmdline = kq::read_file("/proc/self/cmdline");
  if (cmdline) {
    std::string all = *cmdline;
    // Example: "prog\0a\0\0" gives start 4, then "a" (end 6), then "" (end 7), then no further NUL
    // is found and the loop ends, so empty arguments are kept.
    std::size_t start = all.find('\0');  // skip the program itself
    while (start != std::string::npos && start + 1 <= all.size()) {
      std::size_t end = all.find('\0', start + 1);
      if (end == std::string::npos) break;
      args.push_back(all.substr(start + 1, end - start - 1));
      start = end;
    }
  }
#endif
  return args;
}

// Flushes right after each write, so every chunk reaches its pipe at once, in the order the mode
// writes them.
void write_all(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

// Performs one child job and ends the process with std::_Exit, which runs no static destructors or
// atexit handlers, so the test framework never starts in the child. An unknown mode exits with
// code 0 and writes nothing.
[[noreturn]] void run_child_mode(const std::string& mode) {
#ifdef _WIN32
  // Binary output: no CR added before LF.
  _setmode(_fileno(stdout), 0x8000);
  _setmode(_fileno(stderr), 0x8000);
#endif
  int code = 0;
  if (mode == "args") {
    kq::JsonValue list = kq::JsonValue::array();
    for (const std::string& arg : own_arguments()) list.push_back(kq::JsonValue(arg));
    write_all(stdout, kq::to_json_compact(list));
  } else if (mode == "streams") {
    // Alternating large writes to both streams: a parent that drains only one of them at a
    // time would leave this child blocked on a full pipe.
    for (int round = 0; round < 16; ++round) {
      // Each round writes 64 KiB of a single letter, lower case on stdout and upper case on
      // stderr, so the parent can check every block and its order.
      write_all(stdout, std::string(65536, static_cast<char>('a' + round)));
      write_all(stderr, std::string(65536, static_cast<char>('A' + round)));
    }
  } else if (mode == "exit") {
    std::vector<std::string> args = own_arguments();
    // The exit code is the first argument, parsed in base 10 as a 64-bit value and narrowed to
    // int; this is how 3221225477 arrives as the 32-bit code the Windows case expects.
    code = static_cast<int>(std::strtoll(args.at(0).c_str(), nullptr, 10));
  } else if (mode == "stdin") {
    std::string got;
    int c;
    while ((c = std::getchar()) != EOF) got.push_back(static_cast<char>(c));
    write_all(stdout, "read " + std::to_string(got.size()));
  } else if (mode == "bytes") {
    // Each stream ends in bytes that are not valid UTF-8 on their own.
    write_all(stdout, "ok\xFF");
    write_all(stderr, "\xC3");
  } else if (mode == "hang") {
    std::vector<std::string> args = own_arguments();
    // When given a path, the child records its process id there so a test can find it and end it.
    if (!args.empty()) {
#ifdef _WIN32
      const unsigned long pid = GetCurrentProcessId();
#else
      const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
      (void)kq::write_file_replace(kq::path_from_utf8(args[0]), std::to_string(pid));
    }
    // This text appears at the start of the output captured in the time-out test.
    write_all(stdout, "started");
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  // Flushes every C stream, because _Exit does not.
  std::fflush(nullptr);
  std::_Exit(code);
}

// This namespace-scope constant is initialised before main, so a child process enters its mode
// before any test starts.
const bool child_mode_checked = [] {
  if (const char* mode = std::getenv(kChildVariable)) run_child_mode(mode);
  return true;
}();

// On Windows, _putenv_s with an empty value removes the variable; elsewhere, a nullptr value calls
// unsetenv.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
#endif
}

// Runs this test program as a child in the given mode.
kq::CommandOutput run_self(const std::string& mode, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = kq::kHelperTimeout) {
  // The child inherits the environment at launch, so the variable is set only for this launch and
  // cleared right after.
  set_env(kChildVariable, mode.c_str());
  kq::CommandOutput result = kq::run_hidden(kq::path_to_utf8(*kq::exe_path()), args, timeout);
  set_env(kChildVariable, nullptr);
  return result;
}

}  // namespace

namespace kq {
namespace {

TEST(WindowsCommandLine, QuotesByTheStandardConvention) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The program name is always quoted. An argument is quoted only when it is empty or holds a
  // space or tab. Each quote gets a backslash, and backslashes are doubled only when they come
  // before a quote or before the closing quote. Example: a\\"b becomes a\\\\\"b, where the two
  // backslashes turn into four and the quote becomes \".
  const Case cases[] = {
      {{}, R"("prog")"},
      {{""}, R"("prog" "")"},
      {{"plain"}, R"("prog" plain)"},
      {{"two words"}, R"("prog" "two words")"},
      {{"tab\there"}, "\"prog\" \"tab\there\""},
      {{R"(say "hi")"}, R"("prog" "say \"hi\"")"},
      {{R"(a"b)"}, R"("prog" a\"b)"},
      {{R"(C:\dir\)"}, R"("prog" C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("prog" "C:\my dir\\")"},
      {{R"(a\\"b)"}, R"("prog" a\\\\\"b)"},
      {{R"(a\b)"}, R"("prog" a\b)"},
      {{"-Command", "Write-Output 'x y'"}, R"("prog" -Command "Write-Output 'x y'")"},
  };
  for (const Case& c : cases) {
    Result<std::string> line = windows_command_line("prog", c.args);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, c.line);
  }
  // A quote in the program name, or a NUL byte inside an argument, makes windows_command_line
  // fail.
  EXPECT_FALSE(windows_command_line("pro\"g", {}).ok());
  EXPECT_FALSE(windows_command_line("prog", {std::string("a\0b", 3)}).ok());
}

// Arguments that must each arrive in a child exactly as they were given.
const std::vector<std::string>& tricky_arguments() {
  // Covers empty and space-edged values, quotes with and without backslashes before them, trailing
  // backslashes, a UNC-style path, PowerShell text, multi-byte UTF-8 and a line break.
  static const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      " leading and trailing ",
      "tab\tinside",
      R"(say "hi")",
      R"(")",
      R"(\")",
      R"(C:\dir\)",
      R"(C:\my dir\)",
      R"(a\\\"b\\)",
      R"(\\server\share\file name)",
      "$a = New-ScheduledTaskAction -Execute 'C:\\Program Files\\KQ \"Streamer\"\\x.exe'",
      "Get-NetAdapter | Where-Object {$_.Status -eq 'Up'} | ConvertTo-Json -Compress",
      "Micr\xC3\xB3" "fono \xE2\x80\x99quoted\xE2\x80\x99 \xF0\x9F\x98\x80",
      "line\nbreak",
      "\"\"",
      "trailing backslashes \\\\",
  };
  return args;
}

#ifdef _WIN32
TEST(WindowsCommandLine, CommandLineToArgvWGivesTheArgumentsBack) {
  const std::string program = R"(C:\Program Files\KQ Streamer\tool.exe)";
  const std::vector<std::string>& args = tricky_arguments();
  Result<std::string> line = windows_command_line(program, args);
  ASSERT_TRUE(line.ok());
  int count = 0;
  // The system's own parser, applied to the built line, must give back the program as argument 0
  // and then each argument unchanged.
  wchar_t** parsed = CommandLineToArgvW(to_wide(*line).c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(from_wide(parsed[0]), program);
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(from_wide(parsed[i + 1]), args[i]) << "argument " << i;
  }
  LocalFree(parsed);
}
#endif

TEST(RunHidden, ChildReceivesEveryArgumentUnchanged) {
  CommandOutput result = run_self("args", tricky_arguments());
  // The child's output is added to the failure message, so a failing child shows what it wrote.
  ASSERT_EQ(result.code, 0) << result.output;
  JsonValue expected = JsonValue::array();
  for (const std::string& arg : tricky_arguments()) expected.push_back(JsonValue(arg));
  // The child prints its arguments as one compact JSON array, so a single string comparison checks
  // every argument, empty ones included, and their order.
  EXPECT_EQ(result.output, to_json_compact(expected));
}

TEST(RunHidden, StandardOutputThenStandardErrorWithoutDeadlock) {
  CommandOutput result = run_self("streams", {});
  ASSERT_EQ(result.code, 0);
  // All of stdout comes first, then all of stderr: 32 blocks of 65536 bytes, 2 MiB in total.
  std::string expected;
  for (int round = 0; round < 16; ++round) {
    expected += std::string(65536, static_cast<char>('a' + round));
  }
  for (int round = 0; round < 16; ++round) {
    expected += std::string(65536, static_cast<char>('A' + round));
  }
  // Sizes are compared first, and then a plain == is used instead of EXPECT_EQ, so a mismatch does
  // not print two megabytes.
  ASSERT_EQ(result.output.size(), expected.size());
  EXPECT_TRUE(result.output == expected);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunHidden, ReportsTheExitCode) {
  struct Case {
    std::string requested;
    std::int32_t code;
  };
  // Codes 0 to 255 come back unchanged on every platform.
  std::vector<Case> cases = {{"0", 0}, {"1", 1}, {"3", 3}, {"255", 255}};
#ifdef _WIN32
  cases.push_back({"-1", -1});  // 0xFFFFFFFF reads as -1, like a start failure
  cases.push_back({"3221225477", static_cast<std::int32_t>(0xC0000005u)});
#endif
  for (const Case& c : cases) {
    CommandOutput result = run_self("exit", {c.requested});
    EXPECT_EQ(result.code, c.code) << c.requested;
    // The exit mode writes nothing, so the output stays empty.
    EXPECT_EQ(result.output, "");
  }
}

TEST(RunHidden, StandardInputIsEmpty) {
  CommandOutput result = run_self("stdin", {});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "read 0");
}

TEST(RunHidden, InvalidOutputBytesBecomeReplacementCharacters) {
  CommandOutput result = run_self("bytes", {});
  EXPECT_EQ(result.code, 0);
  // Each stream is decoded on its own: the stray lead byte of stderr is not joined with
  // anything of stdout.
  EXPECT_EQ(result.output, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunHidden, MissingProgramGivesMinusOneAndTheSystemMessage) {
  // On Linux a bare name is also tried, so lookup through the search path must fail in the same
  // way.
  const std::vector<std::string> missing = {
      path_to_utf8(exe_dir() / "no-such-program-kq.exe"),
#ifndef _WIN32
      "no-such-program-kq",
#endif
  };
  for (const std::string& program : missing) {
    CommandOutput result = run_hidden(program, {"x"});
    EXPECT_EQ(result.code, -1);
    EXPECT_FALSE(result.timed_out);
    // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
    EXPECT_EQ(result.output, os_error_text(2)) << program;
    // The message carries the numeric code as its suffix.
    EXPECT_NE(result.output.find(" (os error 2)"), std::string::npos);
  }
}

TEST(RunHidden, AHangingChildIsEndedAtItsTimeOut) {
  // The time-out leaves a new process room to start and write its first line on a busy machine
  // (a program started under wine can take seconds); the child sleeps 60 s, so ending well before
  // that is the time-out's doing.
  const auto timeout = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  // Without a pid-file argument, the child only prints "started" and sleeps.
  CommandOutput result = run_self("hang", {}, timeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.code, -1);
  EXPECT_TRUE(result.timed_out);
  // Output captured before the child was ended is kept, followed by the time-out text.
  EXPECT_EQ(result.output, "started\n" + timeout_text(timeout));
  // run_hidden waits out the full time-out before it ends the child.
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST(RunHidden, TerminatedChildReturnsBeforeItsTimeOut) {
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() /
      ("kq-child-pid-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::atomic<bool> done{false};
  CommandOutput result;
  // run_hidden blocks until its child ends, so it runs on another thread while this one finds the
  // child and ends it.
  std::thread runner([&] {
    result = run_self("hang", {path_to_utf8(pid_file)}, std::chrono::seconds(120));
    done = true;
  });
  std::uint32_t child = 0;
  // Polls every 50 ms, for up to 400 × 50 ms = 20 s, until the child has written its id.
  for (int attempt = 0; attempt < 400 && child == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result<std::string> text = read_file(pid_file);
    if (text && !text->empty()) child = static_cast<std::uint32_t>(std::stoul(*text));
  }
  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
  // The child is listed under this same program file's name.
  const std::string own_name = path_to_utf8(exe_path()->filename());
  bool listed = false;
  for (const ProcessEntry& entry : list_processes()) {
    // Assigns rather than OR-ing, so the last entry with that id decides the result.
    if (entry.pid == child) listed = entry.exe == own_name;
  }
  EXPECT_TRUE(listed);
  EXPECT_NE(child, 0u);
  // Ending the child must make run_hidden return long before its 120 s time-out, reporting the
  // child's end status as the code.
  if (child != 0) terminate_process(child);
  runner.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result.timed_out);
#ifdef _WIN32
  EXPECT_EQ(result.code, 0);  // TerminateProcess with exit code 0
#else
  EXPECT_EQ(result.code, 128 + 9);  // SIGKILL
#endif
}

#ifndef _WIN32
TEST(RunHidden, OutputHeldOpenByALeftoverProcessDoesNotBlock) {
  // The shell ends at once, but the background sleep keeps its output pipe open.
  const auto start = std::chrono::steady_clock::now();
  CommandOutput result = run_hidden("/bin/sh", {"-c", "sleep 30 & echo done"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "done\n");
  EXPECT_FALSE(result.timed_out);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RunPowershell, FixedArgumentsComeFirst) {
  // A stand-in "pwsh" early in the PATH prints the arguments it was given, one per line.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("kq-pwsh-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  // The script prints each argument on its own line, so the output shows exactly what
  // run_powershell passed.
  ASSERT_TRUE(write_file_replace(folder / "pwsh", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n").ok());
  // owner_all includes execute permission, so the script can be started through PATH.
  std::filesystem::permissions(folder / "pwsh", std::filesystem::perms::owner_all);
  const std::optional<std::string> old_path = get_env("PATH");
  // Putting the folder first makes its pwsh the first one found; an unset PATH falls back to
  // /usr/bin:/bin.
  setenv("PATH", (folder.string() + ":" + old_path.value_or("/usr/bin:/bin")).c_str(), 1);
  CommandOutput result = run_powershell({"-NoProfile", "-Command", "Write-Output 'a b'"});
  setenv("PATH", old_path.value_or("").c_str(), 1);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(result.code, 0);
  // run_powershell puts -NoProfile -ExecutionPolicy Bypass before the caller's own arguments and
  // prefixes the first -Command script with the UTF-8 output statement.
  EXPECT_EQ(result.output,
            "-NoProfile\n-ExecutionPolicy\nBypass\n-NoProfile\n-Command\n"
            "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); Write-Output 'a b'\n");
}

TEST(RunHidden, TimeOutEndsTheChildsOwnChildrenToo) {
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() /
      ("kq-grandchild-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The time-out leaves the shell room to start and write the file on a busy machine; the
  // shell sleeps 60 s, so ending well before that is the time-out's doing.
  const auto start = std::chrono::steady_clock::now();
  // The shell writes the background sleep's id ($!) to the file and then sleeps itself; the 5 s
  // time-out must end both of them.
  CommandOutput result = run_hidden(
      "/bin/sh", {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; sleep 60; echo never"},
      std::chrono::seconds(5));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  Result<std::string> pid = read_file(pid_file);
  ASSERT_TRUE(pid.ok());
  std::filesystem::remove(pid_file);
  // The file ends with echo's newline, which is cut off before the /proc path is built.
  std::string stat_path = "/proc/" + pid->substr(0, pid->find('\n')) + "/stat";
  // The background sleep is gone (or a zombie waiting for its new parent).
  bool alive = true;
  for (int attempt = 0; attempt < 500 && alive; ++attempt) {
    Result<std::string> stat = read_file(stat_path);
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the name, so ") Z"
    // marks a zombie, and a missing file means the process is gone. The loop polls for up to 500 ×
    // 20 ms = 10 s.
    alive = stat.ok() && stat->find(") Z") == std::string::npos;
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive);
}
#endif

TEST(ListProcesses, IncludesTheCallingProcess) {
  const std::string own_name = path_to_utf8(exe_path()->filename());
#ifdef _WIN32
  const std::uint32_t own_pid = GetCurrentProcessId();
#else
  const std::uint32_t own_pid = static_cast<std::uint32_t>(getpid());
#endif
  bool found = false;
  for (const ProcessEntry& entry : list_processes()) {
    if (entry.pid == own_pid) {
      EXPECT_EQ(entry.exe, own_name);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(TerminateProcess, AnIdWithoutProcessIsIgnored) {
  // Ids are multiples of 4 on Windows and below 2^22 on Linux: this one names no process.
  terminate_process(0x7FFFFFF1u);
  SUCCEED();
}

#ifdef _WIN32
TEST(RunHidden, ToolsNamedWithoutFolderComeFromTheSystemFolderOnly) {
  // cmd is found in the system folder although neither the program folder nor the current
  // folder holds it.
  CommandOutput echo = run_hidden("cmd", {"/c", "echo", "kq-system-tool"});
  EXPECT_EQ(echo.code, 0) << echo.output;
  EXPECT_NE(echo.output.find("kq-system-tool"), std::string::npos);

  // A program planted beside this one and in the current folder is never started by name.
  const std::filesystem::path planted = exe_dir() / "kq-planted-tool.exe";
  const std::filesystem::path planted_here =
      std::filesystem::current_path() / "kq-planted-tool.exe";
  std::error_code error;
  std::filesystem::copy_file(*exe_path(), planted,
                             std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::copy_file(*exe_path(), planted_here,
                             std::filesystem::copy_options::overwrite_existing, error);
  // A copy started with this variable set would run the exit mode and return code 0, so code -1
  // with the not-found message shows that neither copy was started.
  set_env(kChildVariable, "exit");
  CommandOutput planted_run = run_hidden("kq-planted-tool", {"0"});
  set_env(kChildVariable, nullptr);
  std::filesystem::remove(planted, error);
  std::filesystem::remove(planted_here, error);
  EXPECT_EQ(planted_run.code, -1);
  EXPECT_EQ(planted_run.output, os_error_text(2));
}
#endif

TEST(PowershellLiteral, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string in, out;
  };
  // Besides the ASCII apostrophe, each three-byte character in these cases from E2 80 98 through
  // E2 80 9B is doubled. $ and the backtick pass through untouched, because PowerShell does not
  // expand text inside single quotes.
  const Case cases[] = {
      {"", "''"},
      {"C:\\Program Files\\KQ Streamer", "'C:\\Program Files\\KQ Streamer'"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      {"a\xE2\x80\x98" "b", "'a\xE2\x80\x98\xE2\x80\x98" "b'"},
      {"\xE2\x80\x99", "'\xE2\x80\x99\xE2\x80\x99'"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      // Neighbours of the quote range and double quotes stay as they are.
      {"\xE2\x80\x97\xE2\x80\x9C\"", "'\xE2\x80\x97\xE2\x80\x9C\"'"},
      {"$env:X; `n", "'$env:X; `n'"},
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_literal(c.in), c.out) << c.in;
}

TEST(ElevatedParameters, EachArgumentQuotedAndSeparatedByOneSpace) {
  // Each argument is wrapped in double quotes and the results are joined by single spaces; an
  // empty list gives an empty string.
  EXPECT_EQ(elevated_parameters({"--uninstall", "--no-elevate"}),
            "\"--uninstall\" \"--no-elevate\"");
  EXPECT_EQ(elevated_parameters({}), "");
}

}  // namespace
}  // namespace kq

namespace {

TEST(PowerShellOutput, TheScriptFirstAsksForUtf8) {
  // Only the script that follows the first -Command gets kPowerShellUtf8Prefix. A later -Command,
  // -File arguments, and a -Command with nothing after it are left unchanged.
  EXPECT_EQ(kq::powershell_utf8_args({"-Command", "Get-NetAdapter"}),
            (std::vector<std::string>{"-Command",
                                      "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); Get-NetAdapter"}));
  EXPECT_EQ(kq::powershell_utf8_args({"-NoProfile", "-Command", "a", "-Command", "b"}),
            (std::vector<std::string>{"-NoProfile", "-Command", std::string(kq::kPowerShellUtf8Prefix) + "a", "-Command", "b"}));
  EXPECT_EQ(kq::powershell_utf8_args({"-File", "x.ps1"}), (std::vector<std::string>{"-File", "x.ps1"}));
  EXPECT_EQ(kq::powershell_utf8_args({"-Command"}), (std::vector<std::string>{"-Command"}));
}

}  // namespace
