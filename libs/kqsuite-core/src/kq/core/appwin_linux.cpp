// Linux: Chromium (or Google Chrome) in app mode when one is installed and a display is there;
// otherwise the page opens in the desktop's default browser (xdg-open), and without a display
// the page address is only printed for the user to open. The address is printed every time. The window is found on the X
// server (the browser runs under X or XWayland): a top-level window whose _NET_WM_PID is a
// process of the application's own browser profile and whose title begins with the page title.
// It is raised through the window manager (_NET_ACTIVE_WINDOW) and minimised (WM_CHANGE_STATE).
#include <fcntl.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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

// ---- The window on the X server ----

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> owned_reply(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

class XServer {
 public:
  XServer() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    int screen_number = 0;
    connection_ = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(connection_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem > 0) root_ = it.data->root;
  }
  ~XServer() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return root_ != XCB_NONE; }
  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const char* name) {
    auto reply = owned_reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // A property's 32-bit values (at most `max` of them).
  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                       std::uint32_t max = 4096) {
    std::vector<std::uint32_t> values;
    auto reply = owned_reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, max), nullptr));
    if (!reply || reply->format != 32) return values;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    values.assign(data, data + count);
    return values;
  }

  std::string text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto reply = owned_reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 256), nullptr));
    if (!reply || reply->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  void send_to_root(xcb_window_t window, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1 = 0) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    event.data.data32[0] = d0;
    event.data.data32[1] = d1;
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

// The top-level client windows: the window manager's list, else the root's children.
std::vector<xcb_window_t> client_windows(XServer& x) {
  std::vector<std::uint32_t> listed = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (!listed.empty()) return {listed.begin(), listed.end()};
  std::vector<xcb_window_t> children;
  auto tree = owned_reply(xcb_query_tree_reply(x.connection(), xcb_query_tree(x.connection(), x.root()), nullptr));
  if (!tree) return children;
  const xcb_window_t* data = xcb_query_tree_children(tree.get());
  children.assign(data, data + xcb_query_tree_children_length(tree.get()));
  return children;
}

bool window_manager_supports(XServer& x, const char* hint) {
  const xcb_atom_t wanted = x.atom(hint);
  for (std::uint32_t atom : x.cardinals(x.root(), x.atom("_NET_SUPPORTED"), XCB_ATOM_ATOM)) {
    if (atom == wanted) return true;
  }
  return false;
}

bool is_viewable(XServer& x, xcb_window_t window) {
  auto attributes = owned_reply(xcb_get_window_attributes_reply(
      x.connection(), xcb_get_window_attributes(x.connection(), window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::vector<std::uint32_t> app_profile_pids() {
  auto browser = find_browser();
  if (!browser) return {};
  return browser_profile_pids(profile_dir("ventana", browser->exe));
}

// The application's window: the first client window of a profile process whose title begins
// with the page title.
std::optional<xcb_window_t> find_x_window(XServer& x, const std::vector<std::uint32_t>& pids) {
  if (pids.empty()) return std::nullopt;
  const std::string title = app_window_title();
  const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
  const xcb_atom_t name_atom = x.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = x.atom("UTF8_STRING");
  for (xcb_window_t window : client_windows(x)) {
    std::vector<std::uint32_t> pid = x.cardinals(window, pid_atom, XCB_ATOM_CARDINAL, 1);
    if (pid.empty()) continue;
    std::string name = x.text(window, name_atom, utf8);
    if (name.empty()) name = x.text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (name.compare(0, title.size(), title) != 0) continue;
    for (std::uint32_t candidate : pids) {
      if (candidate == pid[0]) return window;
    }
  }
  return std::nullopt;
}

// Brings the window to the front with the focus: through the window manager when there is one,
// else by mapping, raising and focusing it directly.
void raise_x_window(XServer& x, xcb_window_t window) {
  if (!is_viewable(x, window)) xcb_map_window(x.connection(), window);
  if (window_manager_supports(x, "_NET_ACTIVE_WINDOW")) {
    // Source 2: a request on the user's behalf (as a pager sends), honoured by focus stealing rules.
    x.send_to_root(window, x.atom("_NET_ACTIVE_WINDOW"), 2, XCB_CURRENT_TIME);
  } else {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x.connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(x.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  }
  xcb_flush(x.connection());
}

// Starts `program` with `args` detached from the application's standard streams and sockets.
pid_t spawn_quiet(const std::string& program, std::string name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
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
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

pid_t spawn_browser(const BrowserInfo& browser, const std::vector<std::string>& args) {
  return spawn_quiet(browser.path.string(), browser.exe, args);
}

// Waits for a started helper on a thread of its own, so it leaves no zombie behind whenever it
// ends (xdg-open may run a browser in the foreground).
void reap_when_done(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// No supported browser: the address is printed, and with a display the desktop's default
// browser opens it. As for the app window, a call within 12 s of the previous opening first
// gives a starting browser those 12 s (no app window can be found without Chromium, so it
// waits them out) and then opens the page again.
void open_in_default_browser(Launch& state, const std::string& url) {
  print_address(url);
  if (!has_display()) return;
  const auto now = std::chrono::steady_clock::now();
  if (state.when && (now < *state.when || now - *state.when < std::chrono::seconds(12))) {
    for (int i = 0; i < 48; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  state.when = std::chrono::steady_clock::now();
  const std::optional<std::string> opener = find_in_path("xdg-open");
  if (!opener) return;
  if (pid_t pid = spawn_quiet(*opener, "xdg-open", {url}); pid > 0) reap_when_done(pid);
}

}  // namespace

void open_app_window() {
  Launch& state = launch_state();
  std::lock_guard<std::mutex> guard(state.lock);
  child_alive(state);  // reaps a browser this process started that has ended
  std::string url = app_window_url();
  auto browser = has_display() ? find_browser() : std::nullopt;
  if (!browser) {
    open_in_default_browser(state, url);
    return;
  }
  const std::filesystem::path profile = profile_dir("ventana", browser->exe);
  XServer x;
  if (x.ok()) {
    // 1. The window is there: raise it.
    if (auto window = find_x_window(x, browser_profile_pids(profile))) {
      raise_x_window(x, *window);
      return;
    }
    // 2. A browser started moments ago is still opening its window: wait for it (12 s at most).
    const auto now = std::chrono::steady_clock::now();
    if (state.when && (now < *state.when || now - *state.when < std::chrono::seconds(12))) {
      for (int i = 0; i < 48; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (auto window = find_x_window(x, browser_profile_pids(profile))) {
          raise_x_window(x, *window);
          return;
        }
      }
    }
    // 3. A browser left running for the profile without a window would take the new start over
    // (and open nothing visible): it is ended first.
    std::vector<std::uint32_t> stale = browser_profile_pids(profile);
    for (std::uint32_t pid : stale) {
      if (pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    for (int i = 0; i < 40 && !stale.empty(); ++i) {
      child_alive(state);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stale = browser_profile_pids(profile);
    }
  } else if (!browser_profile_pids(profile).empty()) {
    // No X server to look at (a Wayland session without XWayland): a browser that runs with the
    // profile is taken to show the window; a second start would only open a second window.
    return;
  }
  // 4 to 6. Launch.
  state.when = std::chrono::steady_clock::now();
  pid_t pid = spawn_browser(*browser, app_window_browser_args(url, path_to_utf8(profile), false));
  if (pid > 0) {
    state.pid = pid;
  } else {
    print_address(url);
  }
}

void close_app_window() {
  // The browser may have handed the window to a copy already running with the profile: every
  // process of the profile is asked to end.
  for (std::uint32_t pid : app_profile_pids()) {
    if (pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
}

bool app_window_exists() {
  const std::vector<std::uint32_t> pids = app_profile_pids();
  if (pids.empty()) return false;
  XServer x;
  // Without an X server to look at, the window counts as there while its browser runs.
  if (!x.ok()) return true;
  return find_x_window(x, pids).has_value();
}

bool app_window_visible() {
  const std::vector<std::uint32_t> pids = app_profile_pids();
  if (pids.empty()) return false;
  XServer x;
  if (!x.ok()) return true;
  auto window = find_x_window(x, pids);
  if (!window || !is_viewable(x, *window)) return false;
  const xcb_atom_t hidden = x.atom("_NET_WM_STATE_HIDDEN");
  for (std::uint32_t atom : x.cardinals(*window, x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM)) {
    if (atom == hidden) return false;
  }
  return true;
}

void hide_app_window() {
  XServer x;
  if (!x.ok()) return;
  auto window = find_x_window(x, app_profile_pids());
  if (!window) return;
  // Minimised through the window manager (ICCCM IconicState); without one, unmapped. A browser
  // still finishing its start can show its window again at once: the request is made again
  // (twice at most) until the window is gone from the screen.
  const bool managed = window_manager_supports(x, "_NET_ACTIVE_WINDOW");
  for (int attempt = 0; attempt < 3 && is_viewable(x, *window); ++attempt) {
    if (managed) {
      x.send_to_root(*window, x.atom("WM_CHANGE_STATE"), 3);
    } else {
      xcb_unmap_window(x.connection(), *window);
    }
    xcb_flush(x.connection());
    for (int i = 0; i < 10 && is_viewable(x, *window); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::optional<BrowserInfo> find_browser() {
  for (const char* name : kLinuxBrowsers) {
    if (auto path = find_in_path(name)) return BrowserInfo{*path, name};
  }
  return std::nullopt;
}

std::vector<std::uint32_t> browser_profile_pids(const std::filesystem::path& profile) {
  std::vector<std::uint32_t> pids;
  const std::string wanted = without_trailing_slashes(path_to_utf8(profile));
  for (const ProcessEntry& entry : list_processes()) {
    if (!is_linux_browser_exe(entry.exe)) continue;
    Result<std::string> cmdline = read_file("/proc/" + std::to_string(entry.pid) + "/cmdline");
    if (!cmdline) continue;
    auto value = proc_cmdline_profile(*cmdline);
    if (value && without_trailing_slashes(*value) == wanted) pids.push_back(entry.pid);
  }
  return pids;
}

}  // namespace kq
