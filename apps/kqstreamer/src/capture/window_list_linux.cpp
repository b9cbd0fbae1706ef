// The window manager's client list (_NET_CLIENT_LIST, or the root's mapped children when no
// window manager publishes one), with each window's owner from _NET_WM_PID and /proc.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/window_list.h"

namespace kq {
namespace {

// Owns the connection, so every return from list_capture_windows disconnects.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

// only_if_exists is 1, so a name the server does not know comes back as NONE instead of being
// created. read_property then refuses NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

// Asks for up to 1 << 20 32-bit units without deleting the property. False when there is no reply
// or the property does not exist (type NONE). A shared Property is overwritten on each reply.
bool read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, Property& out) {
  if (name == XCB_ATOM_NONE) return false;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
  if (reply == nullptr) return false;
  out.type = reply->type;
  out.format = reply->format;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  out.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return out.type != XCB_ATOM_NONE;
}

// Only format-32 data is split, in client byte order, and any partial trailing value is dropped.
// 12 bytes give 3 values; other formats give none.
std::vector<std::uint32_t> cardinals(const Property& p) {
  std::vector<std::uint32_t> values;
  if (p.format != 32) return values;
  values.resize(p.bytes.size() / 4);
  std::memcpy(values.data(), p.bytes.data(), values.size() * 4);
  return values;
}

// Each byte from 0x80 up becomes two UTF-8 bytes, for example 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Keeps text only up to the first NUL, since property bytes may carry terminators or several
// strings.
std::string cut_at_nul(std::string text) {
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// The executable file name of a process, empty when the process is gone.
std::string process_exe(std::uint32_t pid) {
  // 0 means the owner is unknown.
  if (pid == 0) return {};
  const std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  // readlink does not add a terminator, so the length n bounds the string. Failure falls through
  // to comm.
  const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" when the executable file has been removed; the suffix is
    // stripped.
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The kernel's short process name; for a process that is gone, the read yields an empty string.
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<WindowInfo> list_capture_windows() {
  std::vector<WindowInfo> windows;
  Connection x;
  int screen_number = 0;
  x.c = xcb_connect(nullptr, &screen_number);
  if (x.c == nullptr || xcb_connection_has_error(x.c) != 0) return windows;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
  // Steps to the screen that the display name selected.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return windows;
  const xcb_window_t root = it.data->root;

  const xcb_atom_t client_list = intern(x.c, "_NET_CLIENT_LIST");
  const xcb_atom_t net_wm_name = intern(x.c, "_NET_WM_NAME");
  const xcb_atom_t utf8_string = intern(x.c, "UTF8_STRING");
  const xcb_atom_t net_wm_pid = intern(x.c, "_NET_WM_PID");
  const xcb_atom_t net_wm_state = intern(x.c, "_NET_WM_STATE");
  const xcb_atom_t state_hidden = intern(x.c, "_NET_WM_STATE_HIDDEN");
  const xcb_atom_t wm_state = intern(x.c, "WM_STATE");
  const xcb_atom_t net_wm_desktop = intern(x.c, "_NET_WM_DESKTOP");
  const xcb_atom_t current_desktop_atom = intern(x.c, "_NET_CURRENT_DESKTOP");

  std::vector<std::uint32_t> candidates;
  Property property;
  // Managed windows from the window manager, or else every child of the root.
  if (read_property(x.c, root, client_list, property)) candidates = cardinals(property);
  if (candidates.empty()) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x.c, xcb_query_tree(x.c, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      candidates.assign(children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
  }
  // 0xFFFFFFFF means the current desktop is unknown, which turns off the desktop filter below.
  std::uint32_t current_desktop = 0xFFFFFFFFu;
  if (read_property(x.c, root, current_desktop_atom, property)) {
    const auto values = cardinals(property);
    if (!values.empty()) current_desktop = values[0];
  }

  for (const std::uint32_t window : candidates) {
    // Visible: mapped and viewable.
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        x.c, xcb_get_window_attributes(x.c, window), nullptr);
    if (attributes == nullptr) continue;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // Input-only windows have no pixels to capture.
    const bool input_only = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    std::free(attributes);
    if (!viewable || input_only) continue;
    // Minimised: hidden by the window manager, or in the iconic state.
    bool minimised = false;
    if (read_property(x.c, window, net_wm_state, property)) {
      for (const std::uint32_t atom : cardinals(property)) minimised |= atom == state_hidden;
    }
    if (read_property(x.c, window, wm_state, property)) {
      const auto values = cardinals(property);
      // WM_STATE value 3 is ICCCM's iconic state.
      minimised |= !values.empty() && values[0] == 3;
    }
    if (minimised) continue;
    // On another virtual desktop (the counterpart of a cloaked window).
    if (current_desktop != 0xFFFFFFFFu && read_property(x.c, window, net_wm_desktop, property)) {
      const auto values = cardinals(property);
      // A window on all desktops (0xFFFFFFFF) or on the current one is kept; a window with no
      // desktop property is kept too.
      if (!values.empty() && values[0] != 0xFFFFFFFFu && values[0] != current_desktop) continue;
    }
    std::string title;
    // _NET_WM_NAME counts only as UTF8_STRING. Otherwise an 8-bit WM_NAME is used, converted as
    // Latin-1 unless it is itself UTF8_STRING.
    if (read_property(x.c, window, net_wm_name, property) && property.type == utf8_string) {
      title = cut_at_nul(property.bytes);
    } else if (read_property(x.c, window, XCB_ATOM_WM_NAME, property) && property.format == 8) {
      title = property.type == utf8_string ? cut_at_nul(property.bytes)
                                           : latin1_to_utf8(cut_at_nul(property.bytes));
    }
    // Untitled windows and excluded titles are skipped before any /proc lookup.
    if (title.empty() || is_excluded_title(title)) continue;
    std::uint32_t pid = 0;
    if (read_property(x.c, window, net_wm_pid, property)) {
      const auto values = cardinals(property);
      if (!values.empty()) pid = values[0];
    }
    // The X window id goes into the hwnd field.
    windows.push_back(make_window_info(window, pid, process_exe(pid), std::move(title)));
  }
  // Sorted before return, as list_capture_windows promises in the header.
  order_capture_windows(windows);
  return windows;
}

}  // namespace kq
