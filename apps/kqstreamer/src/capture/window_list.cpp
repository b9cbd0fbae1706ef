/*
 * Holds the platform-independent window-list rules. These cover spotting likely games by
 * executable name, dropping the own and shell windows, and building and stably ordering entries.
 * They also cover picking a target by title, then executable, then the first entry, writing the
 * list as JSON, and turning client geometry into a crop box within a captured frame.
 */
#include "capture/window_list.h"

#include <algorithm>
#include <array>

#include "base/wide_text.h"

namespace kq {

// A substring test, so "codec.exe" also counts, because it contains "cod".
bool is_game_exe(std::string_view exe) {
  static constexpr std::array<std::string_view, 6> kGameWords = {"cod",  "warzone", "valorant",
                                                                  "fortnite", "apex", "cs2"};
  const std::string lower = lower_text(exe);
  for (std::string_view word : kGameWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_excluded_title(std::string_view title) {
  return title == "KQ Streamer" || title == "Program Manager";
}

WindowInfo make_window_info(std::uint64_t hwnd, std::uint32_t pid, std::string exe,
                            std::string title) {
  WindowInfo info;
  info.is_game = is_game_exe(exe);
  info.exe = std::move(exe);
  info.title = std::move(title);
  info.hwnd = hwnd;
  info.pid = pid;
  return info;
}

void order_capture_windows(std::vector<WindowInfo>& windows) {
  std::stable_sort(windows.begin(), windows.end(), [](const WindowInfo& a, const WindowInfo& b) {
    // Games sort before all other windows.
    if (a.is_game != b.is_game) return a.is_game;
    // Byte order of the UTF-8 titles (std::string compares chars, which may be signed).
    return std::lexicographical_compare(
        a.title.begin(), a.title.end(), b.title.begin(), b.title.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
}

std::optional<WindowInfo> choose_target_window(const std::vector<WindowInfo>& windows,
                                               std::string_view exe, std::string_view title) {
  if (windows.empty()) return std::nullopt;
  // The title filter matches a substring, while the executable filter below must equal the whole
  // name.
  if (!title.empty()) {
    const std::string wanted = lower_text(title);
    for (const WindowInfo& w : windows) {
      if (lower_text(w.title).find(wanted) != std::string::npos) return w;
    }
  }
  if (!exe.empty()) {
    const std::string wanted = lower_text(exe);
    for (const WindowInfo& w : windows) {
      if (lower_text(w.exe) == wanted) return w;
    }
  }
  // Falls back to the first entry, which after ordering is a game whenever the list holds one.
  return windows.front();
}

std::optional<WindowInfo> find_target_window(std::string_view exe, std::string_view title) {
  return choose_target_window(list_capture_windows(), exe, title);
}

JsonValue window_list_json(const std::vector<WindowInfo>& windows) {
  JsonValue list = JsonValue::array();
  for (const WindowInfo& w : windows) {
    JsonValue item = JsonValue::object();
    item.set("hwnd", JsonValue::from_u64(w.hwnd));
    item.set("pid", JsonValue::from_u64(w.pid));
    item.set("exe", w.exe);
    item.set("title", w.title);
    item.set("is_game", w.is_game);
    list.push_back(std::move(item));
  }
  return list;
}

CropBox client_area_box(std::uint32_t frame_width, std::uint32_t frame_height,
                        const std::optional<ClientGeometry>& geometry) {
  const CropBox whole{0, 0, frame_width, frame_height};
  if (!geometry) return whole;
  // The client origin's offset from the visible bounds, clamped at 0. Bounds at (100, 50) and
  // client at (108, 81) give x 8 and y 31.
  const std::int64_t x = std::max<std::int64_t>(
      static_cast<std::int64_t>(geometry->client_left) - geometry->bounds_left, 0);
  const std::int64_t y = std::max<std::int64_t>(
      static_cast<std::int64_t>(geometry->client_top) - geometry->bounds_top, 0);
  // Sides below 2 become 1, so a valid geometry never gives a zero-sized box.
  const std::int64_t w = geometry->client_width < 2 ? 1 : geometry->client_width;
  const std::int64_t h = geometry->client_height < 2 ? 1 : geometry->client_height;
  // Widened to 64 bits so the sums cannot wrap. Frame 816x639 with an 800x600 client at (8, 31):
  // 808 ≤ 816 and 631 ≤ 639, so the client box is used; a larger client gives the whole frame.
  if (x + w <= frame_width && y + h <= frame_height) {
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  return whole;
}

}  // namespace kq
