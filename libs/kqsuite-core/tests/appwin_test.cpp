#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "kq/core/appwin.h"
#include "kq/core/paths.h"

namespace {

namespace fs = std::filesystem;

TEST(AppWindow, BrowserArgumentsAndProfileNames) {
  auto args = kq::app_window_browser_args("http://127.0.0.1:8870/", "C:\\Data\\ventana", true);
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], "--app=http://127.0.0.1:8870/");
  EXPECT_EQ(args[1], "--window-size=1480,940");
  EXPECT_EQ(args[2], "--user-data-dir=C:\\Data\\ventana");
  EXPECT_EQ(args[8], "--disk-cache-size=8388608");
  EXPECT_EQ(args[9], "--disable-features=Translate,msEdgeSidebarV2");
  EXPECT_EQ(kq::app_window_browser_args("u", "p", false).size(), 9u);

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
    std::ofstream script(dir / "bin" / "chromium");
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << record.string() << ".tmp'\n"
           << "/bin/mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(dir / "bin" / "chromium", fs::perms::owner_all);

  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_display = std::getenv("DISPLAY");
  std::string saved_display = old_display ? old_display : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  ::setenv("DISPLAY", ":97", 1);

  kq::set_app_window_title("KQ Streamer");
  kq::set_app_window_url("http://127.0.0.1:8871/");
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
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "--app=http://127.0.0.1:8871/");
  EXPECT_EQ(lines[2], "--user-data-dir=" + (kq::exe_data_dir() / "ventana_chromium").string());
  fs::remove_all(dir);
}
#endif

}  // namespace
