// The notification-area icon: one icon with a tip, a right-click menu, balloons and a double
// click that shows the application's window, plus a watcher thread that follows whether the
// application's browser window is visible.
//
// The menu's model, its command dispatch, the balloon slot and the watcher's decisions are plain
// C++ here (tray.cpp); the icon itself is Shell_NotifyIconW on Windows (tray_win.cpp) and a
// freedesktop StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus on Linux
// (tray_linux.cpp), whose balloons are org.freedesktop.Notifications notifications. Where the
// session offers no StatusNotifierWatcher yet, the icon is put up once one appears (a panel that
// starts after the program, as at log-on) and again after each panel restart.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// How the application describes itself to the tray, once. Every callback may be called from any
// thread, several at once.
struct TrayConfig {
  std::string app_name;  // "KQ Streamer"
  std::string tooltip;   // the icon tip and the grayed first menu entry
  std::filesystem::path icon_path;
  std::function<void()> show;
  std::function<void()> hide;
  std::function<bool()> window_visible;
  std::function<bool()> autostart_enabled;
  std::function<std::string(bool)> set_autostart;  // wanted state -> message for the balloon
  std::function<void()> quit;
  // Optional pair: both set, or the menu has no overlay entry.
  std::function<bool()> overlay_enabled;
  std::function<void()> toggle_overlay;
};

// Menu ids of the fixed entries; the application's own items take 100, 101, ...
inline constexpr unsigned kTrayIdTooltip = 1;
inline constexpr unsigned kTrayIdShow = 2;
inline constexpr unsigned kTrayIdHide = 3;
inline constexpr unsigned kTrayIdOverlay = 4;
inline constexpr unsigned kTrayIdAutostart = 5;
inline constexpr unsigned kTrayIdQuit = 9;
inline constexpr unsigned kTrayIdFirstItem = 100;

// Unit counts of the notification record's text fields.
inline constexpr std::size_t kTrayTipUnits = 128;
inline constexpr std::size_t kTrayBalloonTitleUnits = 64;
inline constexpr std::size_t kTrayBalloonTextUnits = 256;

// Whether the program can show a notification-area icon, asked each call. Windows always can;
// Linux needs a session bus with a StatusNotifierWatcher on it.
struct TrayAvailability {
  std::string reason;        // why no icon can be shown now; empty when it can
  bool comes_later = false;  // only the watcher is missing: a started tray puts its icon up once one appears
};
TrayAvailability tray_availability();
inline std::string tray_unavailable_reason() { return tray_availability().reason; }
inline bool tray_supported() { return tray_unavailable_reason().empty(); }

// Stores the configuration and starts the tray thread and the window watcher. A configuration
// stored already stays; the new one is dropped and nothing is started. On Linux the icon is
// registered whenever a StatusNotifierWatcher appears on the session bus, also one that comes
// after the start; until then the tray offers nothing and shows no balloon of the watcher.
void start_tray(TrayConfig config);

// Appends an application item to the menu (shown from the next time the menu opens).
void add_tray_item(std::string label, std::function<void()> callback);

// Makes (title, text) the pending balloon, replacing one still pending, and asks the tray
// thread to show it. Callable from any thread; never waits for the tray thread.
void tray_notify(std::string title, std::string text);

// Removes the icon and ends the tray thread; nothing before the tray window exists.
void close_tray();

// ---- The model, the same on every platform ----

struct Balloon {
  std::string title;
  std::string text;
};

// One entry of the popup menu.
struct TrayMenuEntry {
  unsigned id = 0;  // 0 for a separator
  std::string text;
  bool separator = false;
  bool grayed = false;
  bool checked = false;
  bool checkable = false;  // a switch: shows a check mark when `checked`
};

// The menu, top to bottom. `overlay_on` and `autostart_on` are the answers of the two queries
// (the overlay entry exists only when the configuration has the overlay pair).
std::vector<TrayMenuEntry> tray_menu_model(const TrayConfig& config, bool window_shown,
                                           const std::vector<std::string>& item_labels,
                                           bool overlay_on, bool autostart_on);

// The PNG images of an ICO file (as the built-in icon stores them), with their square size in
// pixels, in file order. Entries that are not PNG or point outside the file are left out.
struct IcoPng {
  int size = 0;
  std::string_view png;
};
std::vector<IcoPng> ico_png_images(std::string_view ico);

// The hidden window's class name: `app_name` without spaces, followed by "Tray".
std::string tray_window_class(std::string_view app_name);

// `text` as UTF-16 cut to at most `units` - 1 code units (also between the halves of a
// surrogate pair), followed by one zero unit.
std::u16string copy_to_wide_field(std::string_view text, std::size_t units);

// Runs a command's work somewhere else (a new detached thread in the program).
using TraySpawn = std::function<void(std::function<void()>)>;

// Acts on the chosen menu id: show and hide (also setting `window_shown`), start with the
// system (query, switch to the opposite, balloon with `app_name` as title), quit, and the
// application's items (`items`, by position). The overlay switch runs directly; every other
// command runs through `spawn`. Unknown ids and 0 do nothing.
void tray_dispatch(unsigned id, const TrayConfig& config,
                   const std::vector<std::function<void()>>& items,
                   std::atomic<bool>& window_shown, const TraySpawn& spawn,
                   const std::function<void(std::string, std::string)>& notify);

// The application's items in registration order (labels, and callbacks by position).
std::vector<std::string> tray_item_labels();
std::vector<std::function<void()>> tray_item_callbacks();

// The pending balloon slot (one per process): put replaces, take empties.
void put_pending_balloon(Balloon balloon);
std::optional<Balloon> take_pending_balloon();

// The window watcher's memory between its 2-second steps.
struct WatcherMemory {
  bool seen = false;      // the window has been visible
  bool notified = false;  // the "still running" balloon has been shown
};

// One step of the watcher, after it has asked whether the window is visible. `window_exists`
// is asked only when the answer matters (the window was seen and is no longer visible). Returns
// the balloon to show the first time the window is found closed after it was seen. Without an
// icon (`icon_shown` false) there is nothing for the balloon to point at: the window counts as
// not seen, so only a window seen while the icon is up gives the balloon.
std::optional<Balloon> watcher_step(WatcherMemory& memory, std::string_view app_name,
                                    bool visible, const std::function<bool()>& window_exists,
                                    bool icon_shown = true);

// Runs `work` on a new detached thread; a thread that cannot be started ends the program.
void spawn_detached_thread(std::function<void()> work);

// The window watcher's body, on a thread of its own, never returning: every 2 s asks
// `window_visible`, stores the answer in `window_shown`, shows the "still running" balloon the
// first time the window is found closed after it was seen, then calls `after_step` (may be empty).
// `icon_shown` tells whether the icon is up now (empty: always).
[[noreturn]] void run_window_watcher(std::string app_name, std::function<bool()> window_visible,
                                     std::atomic<bool>& window_shown, std::function<void()> after_step,
                                     std::function<bool()> icon_shown);

inline constexpr std::string_view kTrayStillRunningText =
    "Cerraste la ventana, pero la app sigue en la bandeja. Doble clic en el ícono para volver a "
    "abrirla o clic derecho → Salir para terminar.";

}  // namespace kq
