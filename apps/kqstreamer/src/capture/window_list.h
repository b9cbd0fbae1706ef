// The windows a user could mean as a capture target: visible, titled top-level windows with the
// executable that owns them, likely games first. The enumeration is a platform service (EnumWindows
// with DWM cloaking on Windows, the window manager's client list on X11); ordering, matching and
// the JSON form are shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"

namespace kq {

struct WindowInfo {
  std::string exe;    // executable file name of the owning process, empty when unknown
  std::string title;  // as read, not trimmed
  std::uint64_t hwnd = 0;
  std::uint32_t pid = 0;
  bool is_game = false;

  bool operator==(const WindowInfo&) const = default;
};

// The capturable windows, ordered by order_capture_windows.
std::vector<WindowInfo> list_capture_windows();

// True when the lower-cased executable name contains "cod", "warzone", "valorant", "fortnite",
// "apex" or "cs2".
bool is_game_exe(std::string_view exe);

// Titles never listed: the application's own window and the desktop shell.
bool is_excluded_title(std::string_view title);

// Builds one entry (is_game from the executable name).
WindowInfo make_window_info(std::uint64_t hwnd, std::uint32_t pid, std::string exe,
                            std::string title);

// Stable order: games first, then by title bytes; equal keys keep enumeration order.
void order_capture_windows(std::vector<WindowInfo>& windows);

// The capture target in an ordered list: the first window whose lower-cased title contains the
// lower-cased title filter (when it is not empty), else the first whose lower-cased executable
// equals the lower-cased exe (when it is not empty), else the first window; none only for an
// empty list.
std::optional<WindowInfo> choose_target_window(const std::vector<WindowInfo>& windows,
                                               std::string_view exe, std::string_view title);

// choose_target_window over list_capture_windows().
std::optional<WindowInfo> find_target_window(std::string_view exe, std::string_view title);

// [{"hwnd", "pid", "exe", "title", "is_game"}, ...]
JsonValue window_list_json(const std::vector<WindowInfo>& windows);

// Where a window's client area lies inside a captured frame of its visible bounds.
struct ClientGeometry {
  std::int32_t client_left = 0;  // client area's top-left corner on screen
  std::int32_t client_top = 0;
  std::int32_t bounds_left = 0;  // the window's visible bounds' top-left corner on screen
  std::int32_t bounds_top = 0;
  std::int32_t client_width = 0;
  std::int32_t client_height = 0;
};

struct CropBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropBox&) const = default;
};

// The client area as a box of the frame; the whole frame when the geometry is unknown or the
// box would not fit. Sides below 2 are raised to 1.
CropBox client_area_box(std::uint32_t frame_width, std::uint32_t frame_height,
                        const std::optional<ClientGeometry>& geometry);

}  // namespace kq
