/*
 * Checks the browser arguments and profile names used for the app window. On Linux it drives
 * open_app_window end to end with shell scripts placed alone on PATH: one named chromium writes
 * its arguments to a file, and one named xdg-open appends its argument count and text. Title and
 * URL are set before each opening, and PATH, DISPLAY and WAYLAND_DISPLAY are saved and put back
 * around the calls. The second Linux test also captures stdout and times a repeated opening.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/paths.h"

namespace {

namespace fs = std::filesystem;

TEST(AppWindow, BrowserArgumentsAndProfileNames) {
  // Passing true adds one argument: 10 instead of 9. Index 2 carries the profile, and the cache
  // size is 8 MiB = 8 × 1024 × 1024 = 8388608 bytes.
  auto args = kq::app_window_browser_args("http://127.0.0.1:8870/", "C:\\Data\\ventana", true);
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], "--app=http://127.0.0.1:8870/");
  EXPECT_EQ(args[1], "--window-size=1480,940");
  EXPECT_EQ(args[2], "--user-data-dir=C:\\Data\\ventana");
  EXPECT_EQ(args[8], "--disk-cache-size=8388608");
  EXPECT_EQ(args[9], "--disable-features=Translate,msEdgeSidebarV2");
  EXPECT_EQ(kq::app_window_browser_args("u", "p", false).size(), 9u);

  // The same naming rule as profile_dir; on Linux the executable name "chromium" has no ".exe" to
  // strip.
  EXPECT_EQ(kq::app_window_profile_name("msedge.exe"), "ventana");
  EXPECT_EQ(kq::app_window_profile_name("chrome.exe"), "ventana_chrome");
  EXPECT_EQ(kq::app_window_profile_name("brave.exe"), "ventana_brave");
  EXPECT_EQ(kq::app_window_profile_name("chromium"), "ventana_chromium");
}

#ifndef _WIN32
// A stand-in "chromium" on the PATH records the arguments it was started with.
TEST(AppWindow, LinuxStartsChromiumInAppModeWithItsOwnProfile) {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kq_appwin_" + std::to_string(random()));
  fs::create_directories(dir / "bin");
  fs::path record = dir / "args.txt";
  {
    // The script writes to a .tmp file and renames it, so once the record exists it is complete
    // and the test never reads half a list.
    std::ofstream script(dir / "bin" / "chromium");
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << record.string() << ".tmp'\n"
           << "/bin/mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  // owner_all makes the script executable; without it the PATH search would skip it.
  fs::permissions(dir / "bin" / "chromium", fs::perms::owner_all);

  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_display = std::getenv("DISPLAY");
  std::string saved_display = old_display ? old_display : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ::setenv("DISPLAY", ":97", 1);

  // DISPLAY is set to ":97" just above so a display appears present and the app window is tried.
  kq::set_app_window_title("KQ Streamer");
  kq::set_app_window_url("http://127.0.0.1:8871/");
  // The browser may still be starting when this returns, so PATH and DISPLAY are restored and the
  // record is polled for up to 200 × 10 ms = 2 s.
  kq::open_app_window();

  ::setenv("PATH", old_path.c_str(), 1);
  if (old_display) ::setenv("DISPLAY", saved_display.c_str(), 1);
  else ::unsetenv("DISPLAY");

  for (int i = 0; i < 200 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Nine lines are the argument list without the optional extra argument.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "--app=http://127.0.0.1:8871/");
  // On Linux the profile folder carries the "_chromium" suffix.
  EXPECT_EQ(lines[2], "--user-data-dir=" + (kq::exe_data_dir() / "ventana_chromium").string());
  fs::remove_all(dir);
}

// The lines a stand-in program appended to its record file.
std::vector<std::string> recorded_lines(const fs::path& record) {
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The poll lasts up to 6000 × 10 ms = 60 s, which covers the 12 s wait inside a repeated opening.
std::vector<std::string> wait_for_lines(const fs::path& record, std::size_t count) {
  for (int i = 0; i < 6000 && recorded_lines(record).size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return recorded_lines(record);
}

// Without Chromium the page opens in the desktop's default browser through xdg-open (a
// stand-in records its arguments), and the address is printed all the same. Without a display
// only the address is printed. A call within 12 s of the previous opening first waits those
// 12 s for an app window (none can come) and then opens the page again.
TEST(AppWindow, LinuxWithoutChromiumOpensTheDefaultBrowser) {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kq_appwin_default_" + std::to_string(random()));
  fs::create_directories(dir / "bin");
  const fs::path record = dir / "xdg-open.txt";
  {
    std::ofstream script(dir / "bin" / "xdg-open");
    // "$#:$*" records the argument count and their joined text, so "1:" proves the URL was passed
    // as a single argument.
    script << "#!/bin/sh\necho \"$#:$*\" >> '" << record.string() << "'\n";
  }
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);

  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_display = std::getenv("DISPLAY");
  std::string saved_display = old_display ? old_display : "";
  const char* old_wayland = std::getenv("WAYLAND_DISPLAY");
  std::string saved_wayland = old_wayland ? old_wayland : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");

  kq::set_app_window_title("KQ Streamer");
  kq::set_app_window_url("http://127.0.0.1:8872/");
  testing::internal::CaptureStdout();
  // With DISPLAY and WAYLAND_DISPLAY both unset, nothing is started.
  kq::open_app_window();  // no display: the address only
  ::setenv("DISPLAY", ":97", 1);
  kq::open_app_window();
  const std::vector<std::string> first = wait_for_lines(record, 1);
  const auto before_second = std::chrono::steady_clock::now();
  // This call comes within 12 s of the last opening, so it must wait those 12 s and then call
  // xdg-open again.
  kq::open_app_window();
  const auto second_took = std::chrono::steady_clock::now() - before_second;
  const std::vector<std::string> both = wait_for_lines(record, 2);
  const std::string printed = testing::internal::GetCapturedStdout();

  ::setenv("PATH", old_path.c_str(), 1);
  if (old_display) ::setenv("DISPLAY", saved_display.c_str(), 1);
  else ::unsetenv("DISPLAY");
  // WAYLAND_DISPLAY was unset for the test and is put back only if it had a value.
  if (old_wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);

  EXPECT_EQ(first, (std::vector<std::string>{"1:http://127.0.0.1:8872/"}));
  // 11900 ms leaves 100 ms of slack against the 12 s wait.
  EXPECT_GE(second_took, std::chrono::milliseconds(11900));
  // The call without a display started nothing, even later.
  EXPECT_EQ(both, (std::vector<std::string>{"1:http://127.0.0.1:8872/", "1:http://127.0.0.1:8872/"}));
  const std::string line = "KQ Streamer: abre http://127.0.0.1:8872/ en tu navegador\n";
  // All three calls print the address, the display-less one included.
  EXPECT_EQ(printed, line + line + line);
  fs::remove_all(dir);
}
#endif

}  // namespace
