/*
 * Checks how browser executables and their processes are recognised. Profile folders are
 * normalised and matched inside Windows command lines, and the profile is pulled from Linux
 * cmdline text that is either zero-separated or joined by spaces. browser_candidates ordering is
 * driven through callback lookups. Two tests start real processes: copies of this test binary
 * under a browser name, which browser_profile_pids must tell apart by their profile argument. On
 * Windows an App Paths registry entry must be honoured or ignored depending on administrator
 * rights; on Linux as root, a browser in a folder anyone may write to must be refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

TEST(BrowserProfile, NormalisedFoldersCompare) {
  // The expectation shows normalisation lower-cases the whole path and keeps its backslashes;
  // every command line below is compared against this form.
  const std::string wanted = kq::normalize_profile_path("C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data\\ventana");
  EXPECT_EQ(wanted, "c:\\users\\ana\\appdata\\local\\kqstreamer\\data\\ventana");
  struct Case {
    std::string command_line;
    bool matches;
  };
  // Each case is a full command line, and matches says whether its --user-data-dir names exactly
  // the wanted folder. Quoting, letter case, slash direction and trailing backslashes are
  // tolerated, but the parent folder or a longer sibling name such as the _chrome variant is not.
  const std::vector<Case> cases = {
      {"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --user-data-dir=C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data\\ventana --app=x",
       true},
      // Other letter case, forward slashes, double quotes.
      {"chrome.exe \"--user-data-dir=c:/USERS/ana/AppData/Local/KQStreamer/data/ventana\" --no-first-run", true},
      {"chrome.exe --user-data-dir=\"C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data\\ventana\" --x", true},
      // Unquoted and followed by more arguments; trailing backslashes.
      {"chrome.exe --user-data-dir=C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data\\ventana\\\\ --type=renderer", true},
      // A trailing forward slash does not match (backslashes are removed before slashes turn).
      {"chrome.exe --user-data-dir=C:/Users/Ana/AppData/Local/KQStreamer/data/ventana/ --type=gpu", false},
      // The user's own browser: no profile argument, or another profile.
      {"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --app=http://127.0.0.1:8870/", false},
      {"chrome.exe --user-data-dir=C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data\\ventana_chrome", false},
      {"chrome.exe --user-data-dir=C:\\Users\\Ana\\AppData\\Local\\KQStreamer\\data", false},
      {"", false},
  };
  // Streaming the command line makes a failing case name itself in the test output.
  for (const Case& c : cases) EXPECT_EQ(kq::command_line_uses_profile(c.command_line, wanted), c.matches) << c.command_line;

  // With an unclosed quote the value runs to the end of the text.
  EXPECT_EQ(kq::profile_argument("x --user-data-dir=\"a b").value(), "a b");  // no closing quote
  // Unquoted, the value is trimmed and ends where the next " --" starts, so the inner space of "a
  // b" survives.
  EXPECT_EQ(kq::profile_argument("x --user-data-dir=  a b  --y").value(), "a b");
  // The option name must be followed by '=', so a longer word that merely begins with it gives no
  // value.
  EXPECT_FALSE(kq::profile_argument("x --user-data-dirs").has_value());
  // Lower-casing has to reach UTF-8 letters beyond A to Z (accented Latin, Greek, Cyrillic),
  // because profile paths are compared only after this step.
  EXPECT_EQ(kq::lower_case_text("ÁÉÍÓÚÑ ÀÇ ŽŠ ΣΩ ЖЯ Ё"), "áéíóúñ àç žš σω жя ё");
  // The whole file name must match a known executable name, in any letter case; a name without
  // ".exe", with a prefix, or of another browser family is refused.
  for (const char* yes : {"msedge.exe", "CHROME.EXE", "Brave.exe", "vivaldi.exe", "opera.exe"}) EXPECT_TRUE(kq::is_windows_browser_exe(yes)) << yes;
  for (const char* no : {"firefox.exe", "chrome", "xchrome.exe", ""}) EXPECT_FALSE(kq::is_windows_browser_exe(no)) << no;
}

// Linux: arguments separated by zero bytes, or one text with spaces when Chromium has rewritten
// its command line (as its main process and helpers do).
TEST(BrowserProfile, LinuxCommandLinesInBothForms) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    // nullopt means no whole --user-data-dir argument is expected.
    std::optional<std::string> profile;
  };
  // The s suffix keeps the embedded zero bytes; a plain literal would stop at the first one. With
  // zero bytes each argument is taken whole, while in the space-joined form the value runs to the
  // next " --" and trailing spaces and zero padding are dropped.
  const std::vector<Case> cases = {
      {"chromium\0--app=x\0--user-data-dir=/home/ana/data/ventana_chromium\0--no-first-run\0"s,
       "/home/ana/data/ventana_chromium"},
      // A folder with spaces and " --"-like text stays whole while the zero bytes are there.
      {"chromium\0--user-data-dir=/home/ana/mis datos --x/ventana\0"s, "/home/ana/mis datos --x/ventana"},
      {"/usr/lib/chromium/chromium --show-component-extension-options --no-sandbox --app=http://127.0.0.1:8870/ "
       "--window-size=1480,940 --user-data-dir=/home/ana/mis datos/ventana_chromium --no-first-run",
       "/home/ana/mis datos/ventana_chromium"},
      {"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/d/ventana_chromium  \0\0"s, "/d/ventana_chromium"},
      {"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/d/v", "/d/v"},
      // Only a whole argument counts.
      {"chromium\0--x=--user-data-dir=/d/v\0"s, std::nullopt},
      {"chromium --app=http://x/?--user-data-dir=/d/v", std::nullopt},
      {"chromium\0--app=x\0"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kq::proc_cmdline_profile(c.cmdline), c.profile) << c.cmdline;
}

// BrowserLookup gets its App Paths and environment through callbacks, which here read from the
// maps below, so browser_candidates sees a fixed registry and environment.
TEST(BrowserSearch, CandidateOrderAndTheElevatedRule) {
  std::map<std::string, std::string> machine = {{"chrome.exe", "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\""}};
  std::map<std::string, std::string> user = {{"chrome.exe", "C:\\Users\\Ana\\Chrome\\chrome.exe"},
                                              {"brave.exe", "C:\\Users\\Ana\\Brave\\brave.exe"}};
  std::map<std::string, std::string> env = {{"ProgramFiles", "C:\\Program Files"}, {"LOCALAPPDATA", "C:\\Users\\Ana\\AppData\\Local"}};
  kq::BrowserLookup lookup;
  // per_user chooses the user table; an executable absent from the table answers nullopt, like a
  // missing registration.
  lookup.app_path = [&](bool per_user, std::string_view exe) -> std::optional<std::string> {
    auto& table = per_user ? user : machine;
    auto it = table.find(std::string(exe));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  lookup.env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Each (path, exe) pair becomes "exe path" so whole lists compare as strings.
  auto paths = [](const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<std::string> out;
    for (const auto& [path, exe] : list) out.push_back(exe + " " + path);
    return out;
  };
  const std::vector<std::string> all = paths(kq::browser_candidates(lookup));
  // Per browser: the machine App Paths value, then the per-user value, then the ProgramFiles
  // folder, then the LOCALAPPDATA folder. msedge.exe has no registrations here, so only its two
  // folders appear. The quoted machine value comes back without quotes, and its repeat as a folder
  // path is kept.
  const std::vector<std::string> expected_start = {
      "msedge.exe C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      "msedge.exe C:\\Users\\Ana\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe",
      "chrome.exe C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",  // quotes removed, machine first
      "chrome.exe C:\\Users\\Ana\\Chrome\\chrome.exe",
      "chrome.exe C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "chrome.exe C:\\Users\\Ana\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
      "brave.exe C:\\Users\\Ana\\Brave\\brave.exe",
  };
  ASSERT_GE(all.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 7), expected_start);
  // 13 = 5 browsers × 2 folders, plus the machine and per-user chrome.exe values and the per-user
  // brave.exe value.
  EXPECT_EQ(all.size(), 13u);  // 5 browsers x 2 folders, plus 3 App Paths values

  // Elevated: nothing a user could replace (per-user registrations, the per-user folder).
  lookup.machine_only = true;
  // With machine_only the per-user registrations and the LOCALAPPDATA folder are skipped, so no
  // candidate may contain the user name that appears in all of them.
  for (const std::string& candidate : paths(kq::browser_candidates(lookup))) {
    EXPECT_EQ(candidate.find("Ana"), std::string::npos) << candidate;
  }
  // 6 = the 5 ProgramFiles folders plus the machine chrome.exe registration.
  EXPECT_EQ(kq::browser_candidates(lookup).size(), 6u);
}

TEST(BrowserProfile, ProfileFolderNames) {
  // msedge.exe keeps the bare name; other browsers get "_" and their executable name without
  // ".exe", all under exe_data_dir.
  EXPECT_EQ(kq::profile_dir("ventana", "msedge.exe"), kq::exe_data_dir() / "ventana");
  EXPECT_EQ(kq::profile_dir("ventana", "chrome.exe"), kq::exe_data_dir() / "ventana_chrome");
  EXPECT_EQ(kq::profile_dir("ventana", "opera.exe"), kq::exe_data_dir() / "ventana_opera");
}

// A browser process found by the profile on its command line, not by its name alone: a copy of
// this test program named like a browser runs once with the profile and once without.
TEST(BrowserProfile, ProcessesOfTheProfileAreFoundByTheirCommandLine) {
  std::random_device random;
  // A random suffix keeps runs from sharing or deleting each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kq_profile_" + std::to_string(random()));
  fs::create_directories(dir);
#ifdef _WIN32
  const fs::path browser = dir / "chrome.exe";
#else
  const fs::path browser = dir / "chromium";
#endif
  // The copy is this test binary under a browser's name, so a process search by name alone would
  // find both children.
  fs::copy_file(*kq::exe_path(), browser);
  // The space in "data dir" makes the profile argument survive quoting when the child is started
  // and when its command line is read back.
  const fs::path profile = dir / "data dir" / "ventana_chrome";
  const std::string profile_arg = "--user-data-dir=" + kq::path_to_utf8(profile);

  struct Child {
    fs::path pid_file;
    std::thread runner;
  };
  // The environment variable is set only while one child starts. run_hidden blocks for up to 30 s,
  // so it runs on its own thread. The loop waits at most 200 × 50 ms = 10 s for the pid file, then
  // 100 ms more before the variable is cleared so later children do not inherit it.
  auto start = [&](const std::string& name, std::vector<std::string> extra) {
    Child child;
    child.pid_file = dir / (name + ".pid");
    std::vector<std::string> args = {kq::path_to_utf8(child.pid_file)};
    args.insert(args.end(), extra.begin(), extra.end());
#ifdef _WIN32
    _putenv_s("KQ_PROCESS_TEST_CHILD", "hang");
#else
    setenv("KQ_PROCESS_TEST_CHILD", "hang", 1);
#endif
    std::string program = kq::path_to_utf8(browser);
    child.runner = std::thread([program, args] { (void)kq::run_hidden(program, args, std::chrono::seconds(30)); });
    for (int i = 0; i < 200 && !fs::exists(child.pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#ifdef _WIN32
    _putenv_s("KQ_PROCESS_TEST_CHILD", "");
#else
    unsetenv("KQ_PROCESS_TEST_CHILD");
#endif
    return child;
  };
  auto pid_of = [](const Child& child) {
    kq::Result<std::string> text = kq::read_file(child.pid_file);
    // A missing or unreadable pid file gives 0, which the ASSERTs below reject.
    return text ? static_cast<std::uint32_t>(std::stoul(*text)) : 0u;
  };

  Child with_profile = start("with", {profile_arg, "--no-first-run"});
  // Same executable, no profile argument: it must not be reported.
  Child without = start("without", {"--app=http://127.0.0.1:8870/"});
  const std::uint32_t with_pid = pid_of(with_profile);
  const std::uint32_t without_pid = pid_of(without);
  ASSERT_NE(with_pid, 0u);
  ASSERT_NE(without_pid, 0u);

  const std::vector<std::uint32_t> found = kq::browser_profile_pids(profile);

  EXPECT_EQ(found, std::vector<std::uint32_t>{with_pid});

  // Ending both children lets run_hidden return early, so the joins do not wait out the 30 s
  // limit. The final check proves no process with the profile remains.
  kq::terminate_process(with_pid);
  kq::terminate_process(without_pid);
  with_profile.runner.join();
  without.runner.join();
  EXPECT_TRUE(kq::browser_profile_pids(profile).empty());
  std::error_code ignored;
  // The error_code overload keeps a cleanup failure from throwing.
  fs::remove_all(dir, ignored);
}

#ifdef _WIN32
// The registry's App Paths under wine: a per-machine registration is used; a per-user one is
// used only by a program without administrator rights.
TEST(BrowserSearch, AppPathsRegistrationIsFound) {
  // An already installed browser could be returned instead of the registered one, so the result
  // would prove nothing.
  if (kq::find_browser()) GTEST_SKIP() << "a browser is installed in this prefix already";
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("kq_apppaths_" + std::to_string(random()));
  fs::create_directories(dir);
  const fs::path exe = dir / "vivaldi.exe";
  // The registered value must point at a file that exists.
  ASSERT_TRUE(kq::write_file_replace(exe, "MZ"));
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vivaldi.exe";
  // The value is quoted as App Paths defaults often are. The size passed counts the terminating
  // null, in bytes.
  const std::wstring value = L"\"" + exe.wstring() + L"\"";
  auto set = [&](HKEY root) {
    return RegSetKeyValueW(root, key, nullptr, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  // Without a writable per-user key the rule cannot be exercised.
  if (!set(HKEY_CURRENT_USER)) GTEST_SKIP() << "RegSetKeyValueW refused";
  auto found = kq::find_browser();
  // The expected outcome depends on elevation: per-user registrations count only for a program
  // without administrator rights.
  if (kq::running_as_admin()) {
    EXPECT_FALSE(found.has_value()) << "an elevated program ignores per-user registrations";
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, exe);
  }
  // The per-user key is removed first, so the next lookup can only be answered by the machine key.
  RegDeleteKeyW(HKEY_CURRENT_USER, key);
  // Writing the machine key usually needs administrator rights; when refused, this half is
  // skipped.
  if (set(HKEY_LOCAL_MACHINE)) {
    found = kq::find_browser();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, exe);
    EXPECT_EQ(found->exe, "vivaldi.exe");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
#endif

}  // namespace

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As root, a browser in a folder others may write to is never started.
TEST(BrowserSearch, RootIgnoresABrowserOthersCouldReplace) {
  // Only a process running as root applies the writable-folder rule, so other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "only a program running as root applies this rule";
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("kq_browser_" + std::to_string(random()));
  fs::create_directories(dir / "bin");
  ASSERT_TRUE(kq::write_file_replace(dir / "bin" / "chromium", "#!/bin/sh\n"));
  ::chmod((dir / "bin" / "chromium").c_str(), 0755);
  // PATH is saved so it can be put back before the assertions.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ::chmod((dir / "bin").c_str(), 0755);
  // At 0755 only the owner, root, can change the folder, so the browser is accepted; at 0777 the
  // same file must be refused.
  auto trusted = kq::find_browser();
  ::chmod((dir / "bin").c_str(), 0777);  // anyone may now swap the file
  auto untrusted = kq::find_browser();
  ::setenv("PATH", old_path.c_str(), 1);
  // Environment and folder are restored before the ASSERTs, so a failure leaves nothing behind.
  fs::remove_all(dir);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->path, dir / "bin" / "chromium");
  EXPECT_FALSE(untrusted.has_value());
}

}  // namespace
#endif
