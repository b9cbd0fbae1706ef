// Linux: Chromium (or Google Chrome) in app mode when one is installed and a display is there;
// otherwise the page address is printed for the user to open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/paths.h"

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

std::optional<std::string> find_in_path(const std::string& name) {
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
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

struct Browser {
  std::string path;
  std::string name;
};

std::optional<Browser> find_browser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto path = find_in_path(name)) return Browser{*path, name};
  }
  return std::nullopt;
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

pid_t spawn_browser(const Browser& browser, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string name = browser.name;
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
  std::string profile = path_to_utf8(exe_data_dir() / app_window_profile_name(browser->name));
  pid_t pid = spawn_browser(*browser, app_window_browser_args(url, profile, false));
  if (pid > 0) {
    state.pid = pid;
  } else {
    print_address(url);
  }
}

void close_app_window() {
  Launch& state = launch_state();
  std::unique_lock<std::mutex> guard(state.lock, std::try_to_lock);
  if (!guard.owns_lock()) return;  // an opening is under way; the process is ending anyway
  if (child_alive(state)) ::kill(state.pid, SIGTERM);
}

}  // namespace kq
