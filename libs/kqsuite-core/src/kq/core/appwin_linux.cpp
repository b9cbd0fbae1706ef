// Linux: Chromium (or Google Chrome) in app mode when one is installed and a display is there;
// otherwise the page address is printed for the user to open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"

extern char** environ;

namespace kq {

namespace {

struct Launch {
  std::mutex lock;  // also serialises whole open_app_window calls
  pid_t pid = 0;
  std::optional<std::chrono::steady_clock::time_point> when;
};

Launch& launch_state() {
  static Launch state;
  return state;
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// True when only root can replace the file: it and every folder above it belong to root and no
// one else may write to them (a folder with the sticky bit, such as /tmp, lets others add their
// own entries but not replace root's).
bool only_root_can_change(const std::string& file) {
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string path = resolved;
  std::free(resolved);
  bool first = true;
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_uid != 0) return false;
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (first || !(info.st_mode & S_ISVTX))) return false;
    first = false;
    if (path == "/") return true;
    const std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::optional<std::string> find_in_path(const std::string& name) {
  // A program running as root starts no browser that a user could have put in its place.
  const bool elevated = running_as_admin();
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0 && (!elevated || only_root_can_change(candidate))) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_linux_browser_exe(std::string_view exe) {
  for (const char* name : {"chromium", "chromium-browser", "chrome", "google-chrome", "google-chrome-stable"}) {
    if (exe == name) return true;
  }
  return false;
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// True while the browser this process started is still running (reaps it once it has ended).
bool child_alive(Launch& state) {
  if (state.pid <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(state.pid, &status, WNOHANG);
  if (done == 0) return true;
  state.pid = 0;
  return false;
}

void print_address(const std::string& url) {
  std::printf("KQ Streamer: abre %s en tu navegador\n", url.c_str());
  std::fflush(stdout);
}

pid_t spawn_browser(const BrowserInfo& browser, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = browser.exe;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The browser must not keep the application's sockets (the local HTTP port) open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, browser.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

}  // namespace

void open_app_window() {
  Launch& state = launch_state();
  std::lock_guard<std::mutex> guard(state.lock);
  std::string url = app_window_url();
  auto browser = has_display() ? find_browser() : std::nullopt;
  if (!browser) {
    print_address(url);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // A browser started moments ago is still opening its window: do not start a second one.
  if (child_alive(state) && state.when && now - *state.when < std::chrono::seconds(12)) return;
  state.when = now;
  std::string profile = path_to_utf8(profile_dir("ventana", browser->exe));
  pid_t pid = spawn_browser(*browser, app_window_browser_args(url, profile, false));
  if (pid > 0) {
    state.pid = pid;
  } else {
    print_address(url);
  }
}

void close_app_window() {
  // The browser may have handed the window to a copy already running with the profile: every
  // process of the profile is asked to end.
  if (auto browser = find_browser()) {
    for (std::uint32_t pid : browser_profile_pids(profile_dir("ventana", browser->exe))) {
      if (pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
}

bool app_window_exists() {
  auto browser = find_browser();
  return browser && !browser_profile_pids(profile_dir("ventana", browser->exe)).empty();
}

// Without a window system query the window counts as visible while its browser runs.
bool app_window_visible() { return app_window_exists(); }

void hide_app_window() {}

std::optional<BrowserInfo> find_browser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto path = find_in_path(name)) return BrowserInfo{*path, name};
  }
  return std::nullopt;
}

std::vector<std::uint32_t> browser_profile_pids(const std::filesystem::path& profile) {
  std::vector<std::uint32_t> pids;
  const std::string wanted = without_trailing_slashes(path_to_utf8(profile));
  static constexpr std::string_view kKey = "--user-data-dir=";
  for (const ProcessEntry& entry : list_processes()) {
    if (!is_linux_browser_exe(entry.exe)) continue;
    Result<std::string> cmdline = read_file("/proc/" + std::to_string(entry.pid) + "/cmdline");
    if (!cmdline) continue;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      std::string_view arg = rest.substr(0, end);
      if (arg.substr(0, kKey.size()) == kKey) {
        if (without_trailing_slashes(std::string(arg.substr(kKey.size()))) == wanted) pids.push_back(entry.pid);
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return pids;
}

}  // namespace kq
