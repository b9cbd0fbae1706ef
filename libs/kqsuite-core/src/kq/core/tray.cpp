/*
 * Holds the tray's shared state and platform-neutral logic: a mutex-guarded list of custom menu
 * items, one slot for a pending balloon, the menu model built from a TrayConfig, dispatch of a
 * clicked id to config callbacks, PNG extraction from ICO data, and a window watcher that decides
 * when to show a balloon. Items are added with add_tray_item and copied out under the lock by
 * tray_item_labels and tray_item_callbacks. An item's menu id is kTrayIdFirstItem plus its
 * position in that list, which is how tray_dispatch finds its callback.
 */
#include "kq/core/tray.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "kq/core/appwin.h"

#include "kq/core/autostart.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

struct TrayItem {
  std::string label;
  std::function<void()> callback;
};

struct ItemList {
  std::mutex lock;
  std::vector<TrayItem> items;
};

// A function-local static is built on first use, with thread-safe initialisation.
ItemList& item_list() {
  static ItemList list;
  return list;
}

struct BalloonSlot {
  std::mutex lock;
  std::optional<Balloon> pending;
};

// Holds at most one balloon; a new put replaces one not yet taken.
BalloonSlot& balloon_slot() {
  static BalloonSlot slot;
  return slot;
}

}  // namespace

void add_tray_item(std::string label, std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(item_list().lock);
  item_list().items.push_back({std::move(label), std::move(callback)});
}

std::vector<std::string> tray_item_labels() {
  std::lock_guard<std::mutex> guard(item_list().lock);
  std::vector<std::string> labels;
  for (const auto& item : item_list().items) labels.push_back(item.label);
  return labels;
}

// Copies are returned so callers can run them without holding the lock.
std::vector<std::function<void()>> tray_item_callbacks() {
  std::lock_guard<std::mutex> guard(item_list().lock);
  std::vector<std::function<void()>> callbacks;
  for (const auto& item : item_list().items) callbacks.push_back(item.callback);
  return callbacks;
}

void put_pending_balloon(Balloon balloon) {
  std::lock_guard<std::mutex> guard(balloon_slot().lock);
  balloon_slot().pending = std::move(balloon);
}

std::optional<Balloon> take_pending_balloon() {
  std::lock_guard<std::mutex> guard(balloon_slot().lock);
  std::optional<Balloon> taken = std::move(balloon_slot().pending);
  // Moving out of an optional leaves it engaged, so it is reset to empty the slot.
  balloon_slot().pending.reset();
  return taken;
}

// Order: tooltip, separator, Hide or Show by window_shown, overlay toggle only when enabled with a
// callback, one entry per label with ids from kTrayIdFirstItem, autostart, separator, quit.
std::vector<TrayMenuEntry> tray_menu_model(const TrayConfig& config, bool window_shown,
                                           const std::vector<std::string>& item_labels,
                                           bool overlay_on, bool autostart_on) {
  std::vector<TrayMenuEntry> menu;
  menu.push_back({kTrayIdTooltip, config.tooltip, false, true, false});
  menu.push_back({0, "", true, false, false});
  if (window_shown) {
    menu.push_back({kTrayIdHide, "Ocultar la ventana", false, false, false});
  } else {
    menu.push_back({kTrayIdShow, "Mostrar " + config.app_name, false, false, false});
  }
  if (config.overlay_enabled && config.toggle_overlay) {
    menu.push_back({kTrayIdOverlay, "Overlay en el juego", false, false, overlay_on, true});
  }
  for (std::size_t i = 0; i < item_labels.size(); ++i) {
    menu.push_back({kTrayIdFirstItem + static_cast<unsigned>(i), item_labels[i], false, false, false});
  }
  menu.push_back({kTrayIdAutostart, "Abrir " + std::string(kAutostartMoment), false, false, autostart_on, true});
  menu.push_back({0, "", true, false, false});
  menu.push_back({kTrayIdQuit, "Salir de " + config.app_name, false, false, false});
  return menu;
}

// Reads the little-endian header (reserved 0, type 1, count) and 16-byte entries, stopping at the
// end of data whatever count says. Entries whose data run past the end, are under 8 bytes or lack
// the PNG signature are skipped; a width byte of 0 means 256.
std::vector<IcoPng> ico_png_images(std::string_view ico) {
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
  std::vector<IcoPng> images;
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return images;
  const std::size_t count = u16(4);
  for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const std::size_t entry = 6 + 16 * i;
    const int width = static_cast<unsigned char>(ico[entry]);
    const std::uint64_t bytes = u32(entry + 8);
    // Held as 64-bit so the sum of two 32-bit values cannot overflow in the bounds check.
    const std::uint64_t offset = u32(entry + 12);
    if (offset + bytes > ico.size() || bytes < 8) continue;
    std::string_view png = ico.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes));
    if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) continue;
    images.push_back({width == 0 ? 256 : width, png});
  }
  return images;
}

// Spaces are dropped: "My App" gives "MyAppTray".
std::string tray_window_class(std::string_view app_name) {
  std::string name;
  for (char c : app_name) {
    if (c != ' ') name.push_back(c);
  }
  return name + "Tray";
}

// The result is NUL-terminated and at most units long: units 4 with "hello" gives "hel" plus NUL,
// and units 0 still gives a lone NUL.
std::u16string copy_to_wide_field(std::string_view text, std::size_t units) {
  std::u16string wide = utf8_to_utf16(text);
  const std::size_t keep = units == 0 ? 0 : units - 1;
  if (wide.size() > keep) wide.resize(keep);
  wide.push_back(u'\0');
  return wide;
}

// Work runs through spawn, except the overlay toggle, which is called directly; Show and Hide
// update window_shown first.
void tray_dispatch(unsigned id, const TrayConfig& config,
                   const std::vector<std::function<void()>>& items,
                   std::atomic<bool>& window_shown, const TraySpawn& spawn,
                   const std::function<void(std::string, std::string)>& notify) {
  switch (id) {
    case kTrayIdShow:
      window_shown = true;
      if (config.show) spawn(config.show);
      return;
    case kTrayIdHide:
      window_shown = false;
      if (config.hide) spawn(config.hide);
      return;
    case kTrayIdOverlay:
      if (config.overlay_enabled && config.toggle_overlay) config.toggle_overlay();
      return;
    case kTrayIdAutostart: {
      auto enabled = config.autostart_enabled;
      auto set = config.set_autostart;
      std::string title = config.app_name;
      // Copies of the callbacks and the title are captured, so the task does not depend on config.
      // A missing autostart_enabled counts as off; the state is flipped, and the message returned
      // goes to notify.
      spawn([enabled, set, title, notify] {
        const bool now = enabled ? enabled() : false;
        std::string message = set ? set(!now) : std::string();
        notify(title, message);
      });
      return;
    }
    case kTrayIdQuit:
      if (config.quit) spawn(config.quit);
      return;
    default:
      break;
  }
  // Ids below kTrayIdFirstItem are rejected first, so the unsigned subtraction cannot wrap.
  if (id >= kTrayIdFirstItem && id - kTrayIdFirstItem < items.size()) {
    const auto& callback = items[id - kTrayIdFirstItem];
    if (callback) spawn(callback);
  }
}

// A hidden icon clears seen; a visible window sets it. A balloon needs the window seen, then not
// visible and no longer existing, and comes once, since notified is never cleared here.
std::optional<Balloon> watcher_step(WatcherMemory& memory, std::string_view app_name,
                                    bool visible, const std::function<bool()>& window_exists,
                                    bool icon_shown) {
  if (!icon_shown) {
    memory.seen = false;
    return std::nullopt;
  }
  if (visible) {
    memory.seen = true;
    return std::nullopt;
  }
  if (!memory.seen || memory.notified) return std::nullopt;
  if (window_exists && window_exists()) return std::nullopt;  // hidden or minimised, not closed
  memory.notified = true;
  return Balloon{std::string(app_name) + " sigue funcionando", std::string(kTrayStillRunningText)};
}

void spawn_detached_thread(std::function<void()> work) {
  try {
    std::thread([work = std::move(work)] { work(); }).detach();
  } catch (const std::exception&) {
    // A thread that cannot be started ends the program, as everywhere in it.
    std::terminate();
  }
}

// Never returns; every 2 s it samples visibility into window_shown. A missing window_visible
// counts as not visible, a missing icon_shown as shown.
void run_window_watcher(std::string app_name, std::function<bool()> window_visible,
                        std::atomic<bool>& window_shown, std::function<void()> after_step,
                        std::function<bool()> icon_shown) {
  WatcherMemory memory;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool visible = window_visible && window_visible();
    window_shown = visible;
    const bool icon = !icon_shown || icon_shown();
    if (auto balloon = watcher_step(memory, app_name, visible, [] { return app_window_exists(); }, icon)) {
      tray_notify(balloon->title, balloon->text);
    }
    if (after_step) after_step();
  }
}

}  // namespace kq
