// Linux: the icon is a freedesktop StatusNotifierItem and its menu a com.canonical.dbusmenu
// object, both exported with GDBus on a private connection to the session bus and served by a
// GLib main loop on the tray thread. The tray thread watches the bus for the
// StatusNotifierWatcher's name and registers the item each time a watcher appears: at start when
// one runs, else once the panel comes up (at log-on the program often starts first), and again
// after a panel restart. The item takes its well-known name when it first registers, so nothing
// of it shows on the bus before. Balloons are org.freedesktop.Notifications notifications, each
// replacing the previous one.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/cairo_png_linux.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/tray.h"

namespace kq {

namespace {

// Well-known name, object path and interface of the StatusNotifierWatcher; the tray thread watches
// this name, and RegisterStatusNotifierItem is called on this path with the name doubling as the
// interface.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Object paths under which the item and its menu are exported on the private connection; the
// item's Menu property returns kMenuPath, which is how a panel finds the menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Timeout of every bus call made here (NameHasOwner, RequestName, ReleaseName,
// RegisterStatusNotifierItem, Notify); a call that times out counts as failed.
constexpr int kCallTimeoutMs = 2000;
// How long connect_session_bus waits for the bus before cancelling the attempt.
constexpr int kConnectTimeoutMs = 3000;
// Separators have no id of their own in the menu model; dbusmenu needs one per entry.
constexpr int kFirstSeparatorId = 1000;

// Introspection data for the item; tray_thread parses it and registers only the interface named
// kItemInterface from it, so a property or method missing here is never routed to on_item_property
// or on_item_call.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Introspection data for the menu object; GDBus checks incoming calls and their argument types
// against it before on_menu_call runs, so the handler can unpack parameters with fixed format
// strings.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// One icon image as StatusNotifierItem wants it: ARGB32, network byte order, not premultiplied.
struct IconImage {
  // Side length in pixels; decode_png accepts only square images, so one number describes both
  // width and height.
  int size = 0;
  // size * size * 4 bytes, row by row, each pixel as the bytes A, R, G, B.
  std::vector<std::uint8_t> argb;
};

// Process-wide state shared by the caller's threads, the tray thread and the watcher thread;
// everything read across threads is atomic or written once under `lock`.
struct TrayProcessState {
  std::mutex lock;
  std::optional<TrayConfig> config;  // set once, then only read
  // The tray thread's main context, or null when no tray thread runs; invoke_on_tray_thread drops
  // work when it is null.
  std::atomic<GMainContext*> context{nullptr};
  std::atomic<bool> window_shown{false};
  // Set by watcher_answered when a watcher accepted the item, cleared when the watcher's name
  // vanishes or the tray closes; the window watcher reads it to decide whether a balloon has an
  // icon to point at.
  std::atomic<bool> icon_shown{false};  // a watcher has taken the item and is still there
};

// Function-local static, so the state is built on first use from whichever thread gets there
// first.
TrayProcessState& tray_state() {
  static TrayProcessState state;
  return state;
}

// Precondition: start_tray has stored a configuration; every caller runs on a thread started by
// start_tray, so the optional is never empty here.
const TrayConfig& stored_config() { return *tray_state().config; }

// What only the tray thread touches.
struct TrayThread {
  // The loop tray_thread runs; close_source quits it.
  GMainLoop* loop = nullptr;
  // Set only after both objects are registered and cleared once the loop ends; refresh_menu and
  // show_pending_balloon skip the bus while it is null.
  GDBusConnection* bus = nullptr;
  // The name given to the watcher; empty until the first registration, which is also what stops
  // take_item_name from asking twice.
  std::string bus_name;
  // Registration ids from GDBus; 0 means not registered, and close_source resets them to 0 after
  // undoing them.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  // Decoded once at thread start; serves IconPixmap, the IconName fallback and the balloon
  // picture.
  std::vector<IconImage> icons;
  std::vector<TrayMenuEntry> menu;  // as last published
  // dbusmenu layout revision; incremented on every published change and returned by GetLayout so
  // panels can tell stale layouts.
  guint32 revision = 1;
  // Id of the last notification shown; passed as the replaces id so each balloon takes the place
  // of the previous one, 0 before the first.
  guint32 last_notification = 0;
  bool notification_in_flight = false;  // a Notify call waits for its id
};

TrayThread& thread_state() {
  static TrayThread state;
  return state;
}

// Owns one GLib pointer and frees it with `Free` on scope exit, skipping null; copying is deleted
// so a pointer is never freed twice.
template <class T, void (*Free)(T*)>
struct GlibOwned {
  T* value = nullptr;
  GlibOwned() = default;
  explicit GlibOwned(T* v) : value(v) {}
  GlibOwned(const GlibOwned&) = delete;
  GlibOwned& operator=(const GlibOwned&) = delete;
  ~GlibOwned() {
    if (value != nullptr) Free(value);
  }
};
using OwnedError = GlibOwned<GError, g_error_free>;
using OwnedNodeInfo = GlibOwned<GDBusNodeInfo, g_dbus_node_info_unref>;
using OwnedVariant = GlibOwned<GVariant, g_variant_unref>;

// g_object_unref takes a gpointer, so this typed wrapper gives GlibOwned a function of the exact
// signature its template parameter needs.
void unref_object(GDBusConnection* connection) { g_object_unref(connection); }
using OwnedConnection = GlibOwned<GDBusConnection, unref_object>;

// The session bus's address, without starting a bus: DBUS_SESSION_BUS_ADDRESS, else the
// user's bus socket in XDG_RUNTIME_DIR when it exists.
std::optional<std::string> session_bus_address() {
  // An empty variable counts as unset; the address is returned as given, without checking it.
  if (auto address = get_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    // Fallback: "$XDG_RUNTIME_DIR/bus" is used only if it exists and is a socket, so nothing is
    // started or created when no bus runs.
    const std::string socket = *runtime + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// A private connection (never one that ends the process when the bus goes away), or the reason.
GDBusConnection* connect_session_bus(std::string& reason) {
  // No address means no bus at all; the reason is the one shown by tray_availability.
  auto address = session_bus_address();
  if (!address) {
    reason = "no hay bus de sesión de D-Bus";
    return nullptr;
  }
  OwnedError error;
  // A bus that accepts the connection but never answers (a stopped daemon) must not hold the
  // program's start: the attempt is given up after a few seconds.
  GCancellable* cancel = g_cancellable_new();
  // State for the timer thread: `done` tells it the connect call has returned, so it must not
  // cancel.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  // The timer waits up to kConnectTimeoutMs; the predicate makes it return at once if `done` was
  // set before it began waiting, and it cancels only on a real timeout.
  std::thread timer([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (!finished.wait_for(guard, std::chrono::milliseconds(kConnectTimeoutMs), [&] { return done; })) {
      g_cancellable_cancel(cancel);
    }
  });
  // Blocking connect with client authentication and the Hello handshake; the cancellable lets the
  // timer abort it, and GDBus fills `error` on failure or cancellation.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error.value);
  {
    // Set under the lock so the timer cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  finished.notify_one();
  // Joined before unref so the timer never touches a freed cancellable.
  timer.join();
  g_object_unref(cancel);
  if (bus == nullptr) {
    // The GError's message is added when there is one; the error itself is freed by OwnedError.
    reason = std::string("no se pudo conectar al bus de sesión de D-Bus: ") +
             (error.value != nullptr ? error.value->message : "error desconocido");
  }
  return bus;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  // Asks the bus daemon directly; a failed or timed-out call returns null, which counts as "no
  // owner".
  OwnedVariant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 nullptr, nullptr));
  if (reply.value == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.value, "(b)", &owned);
  return owned != FALSE;
}

// ---- The icon ----

std::optional<IconImage> decode_png(const IcoPng& image) {
  // cairo_surface_from_png from cairo_png_linux.h reads the PNG bytes; a failed decode still
  // yields a surface in an error state, which must be destroyed as well.
  cairo_surface_t* surface = cairo_surface_from_png(image.png);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Flush before reading pixels so the image data is complete in memory.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Formats other than ARGB32 have no alpha channel; their pixels are taken as fully opaque.
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::optional<IconImage> out;
  // Non-square or empty images give nullopt, since the pixmap and balloon code use one size for
  // both sides.
  if (width == height && width > 0 && data != nullptr) {
    out = IconImage{width, {}};
    out->argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      // Rows are `stride` bytes apart, which may exceed width * 4; each pixel is read as a native
      // 32-bit word, so the shifts below pick A, R, G, B whatever the machine's byte order.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t pixel = row[x];
        const unsigned a = alpha ? pixel >> 24 : 255;
        unsigned rgb[3] = {(pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF};
        out->argb.push_back(static_cast<std::uint8_t>(a));
        for (unsigned c : rgb) {
          // cairo keeps colours premultiplied by alpha; the item's pixmaps are not.
          const unsigned plain = a == 0 ? 0 : a == 255 ? c : (c * 255 + a / 2) / a;
          // Clamped because a channel stored larger than its alpha would otherwise exceed 255.
          out->argb.push_back(static_cast<std::uint8_t>(plain > 255 ? 255 : plain));
        }
      }
    }
  }
  // Destroyed on every path; `out` holds its own copy of the pixels.
  cairo_surface_destroy(surface);
  return out;
}

// The images of the icon file up to 128 pixels (the panels ask for 16 to 64).
std::vector<IconImage> load_icon_images(const std::filesystem::path& icon_path) {
  // An unreadable file yields no images, and the item then names a theme icon instead.
  std::vector<IconImage> images;
  Result<std::string> file = read_file(icon_path);
  if (!file) return images;
  for (const IcoPng& png : ico_png_images(*file)) {
    // Larger images are skipped so IconPixmap stays small; a 256-pixel entry of the ICO file is
    // left out, a 128-pixel one kept.
    if (png.size > 128) continue;
    if (auto image = decode_png(png)) images.push_back(std::move(*image));
  }
  return images;
}

// Builds the IconPixmap value: one (width, height, bytes) triple per image, in load order; the
// returned variant is floating, for the caller's bus reply to take.
GVariant* pixmaps_variant(const std::vector<IconImage>& images) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const IconImage& image : images) {
    // The bytes are copied into the variant, so the image vector need not outlive it.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", image.size, image.size, bytes);
  }
  return g_variant_builder_end(&list);
}

// ---- The menu ----

std::string menu_label(std::string_view text) {
  // dbusmenu reads "_" as the mark of an access key; "__" is a plain underscore.
  std::string label;
  // Example: "mi_app" becomes "mi__app", shown by the panel as "mi_app".
  for (char c : text) {
    label.push_back(c);
    if (c == '_') label.push_back('_');
  }
  return label;
}

// dbusmenu id of the entry at `index`: command entries keep their model id; a separator at
// position 3 gets 1003, unique because positions are.
int dbus_id(const std::vector<TrayMenuEntry>& menu, std::size_t index) {
  return menu[index].separator ? kFirstSeparatorId + static_cast<int>(index) : static_cast<int>(menu[index].id);
}

// An empty name list asks for every property, so everything is wanted.
bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Properties of one entry, limited to `names`; defaults are left out, so "enabled" appears only
// for grayed entries and the toggle properties only for switches.
GVariant* entry_properties(const TrayMenuEntry& entry, const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (entry.separator) {
    // A separator carries just its type; no label or state.
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  if (wanted(names, "label")) {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(entry.text).c_str()));
  }
  if (entry.grayed && wanted(names, "enabled")) {
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(FALSE));
  }
  if (entry.checkable) {
    if (wanted(names, "toggle-type")) {
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    }
    if (wanted(names, "toggle-state")) {
      // dbusmenu's toggle state as an int: 1 checked, 0 unchecked.
      g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(entry.checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&props);
}

// The root item (id 0) only tells the panel that its children form the menu shown.
GVariant* root_properties(const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (wanted(names, "children-display")) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&props);
}

// One (id, properties, children) node; children must be variants of nodes themselves, so each is
// wrapped as "v".
GVariant* layout_node(int id, GVariant* props, const std::vector<GVariant*>& children) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
  // The builder takes the child variants, so the vector's pointers need no freeing.
  for (GVariant* child : children) g_variant_builder_add(&list, "v", child);
  return g_variant_new("(i@a{sv}av)", id, props, &list);
}

// Queries the application's callbacks afresh; the overlay entry is on only when both overlay
// callbacks are set and the query says so, and an unset autostart query counts as off.
std::vector<TrayMenuEntry> current_menu() {
  const TrayConfig& config = stored_config();
  const bool overlay_on = config.overlay_enabled && config.toggle_overlay && config.overlay_enabled();
  const bool autostart_on = config.autostart_enabled && config.autostart_enabled();
  return tray_menu_model(config, tray_state().window_shown.load(), tray_item_labels(), overlay_on, autostart_on);
}

// Field-by-field equality, so any change to an entry's text, state or position counts as a new
// menu.
bool same_menu(const std::vector<TrayMenuEntry>& a, const std::vector<TrayMenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].text != b[i].text || a[i].separator != b[i].separator ||
        a[i].grayed != b[i].grayed || a[i].checked != b[i].checked || a[i].checkable != b[i].checkable) {
      return false;
    }
  }
  return true;
}

// Builds the menu afresh; when it changed, a new revision is announced. True on a change.
bool refresh_menu() {
  // Runs only on the tray thread, which alone reads and writes t.menu and t.revision.
  TrayThread& t = thread_state();
  std::vector<TrayMenuEntry> menu = current_menu();
  if (same_menu(menu, t.menu)) return false;
  t.menu = std::move(menu);
  // A changed menu gets a new revision even before the bus is up, so the first GetLayout answers
  // with the latest one.
  ++t.revision;
  if (t.bus != nullptr) {
    // LayoutUpdated for parent 0 tells panels to fetch the whole layout again.
    g_dbus_connection_emit_signal(t.bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", t.revision, 0), nullptr);
  }
  return true;
}

// The position of a dbusmenu id in the published menu.
std::optional<std::size_t> find_entry(int id) {
  // Linear search: the menu has a handful of entries.
  const auto& menu = thread_state().menu;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (dbus_id(menu, i) == id) return i;
  }
  return std::nullopt;
}

// Precondition: a non-zero `parent` is in the menu (on_menu_call checks this first). The menu is
// flat, so a non-zero parent yields that entry alone, and depth 0 yields the root without
// children.
GVariant* layout_of(int parent, int depth, const std::vector<std::string>& names) {
  const auto& menu = thread_state().menu;
  if (parent != 0) {
    auto at = find_entry(parent);
    return layout_node(parent, entry_properties(menu[*at], names), {});
  }
  std::vector<GVariant*> children;
  if (depth != 0) {
    for (std::size_t i = 0; i < menu.size(); ++i) {
      children.push_back(layout_node(dbus_id(menu, i), entry_properties(menu[i], names), {}));
    }
  }
  return layout_node(0, root_properties(names), children);
}

// Copies the strings out of an "as" variant, which the caller keeps owning.
std::vector<std::string> string_list(GVariant* strings) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strings);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// Adapter with the signature tray_dispatch expects for its `notify` argument.
void notify_from_command(std::string title, std::string text) { tray_notify(std::move(title), std::move(text)); }

// A click on a menu entry, acted on like the chosen entry of the Windows menu.
bool menu_event(int id, const char* event_id) {
  // Ids are the dbusmenu ids of the published menu, so separators resolve by position.
  auto at = find_entry(id);
  // An id that is neither known nor the root is an error for EventGroup's error list; id 0 and
  // non-click events are accepted and ignored.
  if (!at && id != 0) return false;
  if (!at || std::string_view(event_id) != "clicked") return true;
  // A copy, so the entry stays intact whatever the command does to the published menu.
  const TrayMenuEntry entry = thread_state().menu[*at];
  // Separators and grayed entries (such as the tooltip line) are never dispatched, even if a panel
  // sends a click for them.
  if (entry.separator || entry.grayed) return true;
  // Show, hide, autostart, quit and application items run on detached threads through
  // spawn_detached_thread; the overlay switch runs here on the tray thread.
  tray_dispatch(entry.id, stored_config(), tray_item_callbacks(), tray_state().window_shown,
                spawn_detached_thread, notify_from_command);
  refresh_menu();  // "Mostrar" and "Ocultar" trade places at once
  return true;
}

// ---- The exported objects ----

void on_menu_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  // Every method of the menu object, dispatched by name; each branch replies exactly once.
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    // names is a new reference, released by owned_names.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    OwnedVariant owned_names(names);
    // Rebuilt before answering so the layout and its revision reflect the window state and
    // switches now.
    refresh_menu();
    // An unknown non-zero parent is refused before layout_of, which relies on finding it.
    if (parent != 0 && !find_entry(parent)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", thread_state().revision, layout_of(parent, depth, string_list(names))));
    return;
  }
  if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    // Both arrays are new references, freed by the owners below.
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    OwnedVariant owned_ids(ids);
    OwnedVariant owned_names(names);
    const std::vector<std::string> wanted_names = string_list(names);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // "ai" is a fixed-size array, so its ints can be read in place; an empty array gives count 0.
    const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      // Unknown ids are left out of the reply rather than treated as errors.
      if (values[i] == 0) {
        g_variant_builder_add(&list, "(i@a{sv})", 0, root_properties(wanted_names));
      } else if (auto at = find_entry(values[i])) {
        g_variant_builder_add(&list, "(i@a{sv})", values[i],
                              entry_properties(thread_state().menu[*at], wanted_names));
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&list)));
    return;
  }
  if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    // property points into `parameters` and stays valid for this call.
    g_variant_get(parameters, "(i&s)", &id, &property);
    auto at = find_entry(id);
    if (id != 0 && !at) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such item");
      return;
    }
    // Builds the one property, then looks it up; ref_sink turns the floating builder result into a
    // reference props can release.
    OwnedVariant props(g_variant_ref_sink(id == 0 ? root_properties({property})
                                                  : entry_properties(thread_state().menu[*at], {property})));
    // lookup returns a new reference or null; null also covers a known property with no value for
    // this entry, such as "enabled" on an entry that is not grayed.
    GVariant* value = g_variant_lookup_value(props.value, property, nullptr);
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply holds its own reference, so ours is dropped.
    g_variant_unref(value);
    return;
  }
  if (name == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // data comes back as a new reference, freed by owned_data; timestamp is unused.
    g_variant_get(parameters, "(i&svu)", &id, &event_id, &data, &timestamp);
    OwnedVariant owned_data(data);
    // Reply first: a command may take long, and the panel waits for the answer. The reply is
    // put on the wire before the command runs, since "Salir" may end the process at once.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Flushed synchronously so the reply leaves before menu_event, whose command may end the
    // process.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    menu_event(id, event_id);
    return;
  }
  if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    // events is an iterator to free; each data is a new reference, released inside the loop.
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<std::pair<gint32, std::string>> clicks;
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, &data, &timestamp)) {
      // Copied into strings, since event_id points into `parameters` only while that variant
      // lives.
      clicks.emplace_back(id, event_id);
      g_variant_unref(data);
    }
    g_variant_iter_free(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Errors list the ids not in the menu; root id 0 is accepted.
    for (const auto& [click_id, click_event] : clicks) {
      if (click_id != 0 && !find_entry(click_id)) g_variant_builder_add(&errors, "i", click_id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Reply sent and flushed before any event runs, for the same reason as in Event.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    for (const auto& [click_id, click_event] : clicks) menu_event(click_id, click_event.c_str());
    return;
  }
  if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    // The id is read but not used: the whole menu is rebuilt, and needUpdate is true only when it
    // changed.
    const bool changed = refresh_menu();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed ? TRUE : FALSE));
    return;
  }
  if (name == "AboutToShowGroup") {
    const bool changed = refresh_menu();
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    // A change is reported as the root (0) needing an update; no ids are reported as errors.
    if (changed) g_variant_builder_add(&updates, "i", 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    return;
  }
  // Calls that do not match one of the interface's methods get an unknown-method error.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer) {
  const std::string_view name = property;
  // Fixed answers: dbusmenu version 3, left-to-right text, normal status and no extra icon theme
  // path.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
  return nullptr;
}

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  // A click on the icon shows the window, as a double click does on Windows; the menu is the
  // panel's own, built from the dbusmenu object.
  if (std::string_view(method) == "Activate" && stored_config().show) spawn_detached_thread(stored_config().show);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer) {
  const TrayConfig& config = stored_config();
  const std::string_view name = property;
  // Item properties are computed on each read from the stored configuration and the decoded icons.
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") {
    std::string id;
    // Id is the app name lowercased in ASCII without spaces: "KQ Streamer" becomes "kqstreamer".
    for (char c : config.app_name) {
      if (c != ' ') id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return g_variant_new_string(id.c_str());
  }
  if (name == "Title") return g_variant_new_string(config.app_name.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") {
    // With decoded images the pixmaps are the icon and IconName stays empty; without any, a
    // standard theme icon name is given instead.
    return g_variant_new_string(thread_state().icons.empty() ? "application-x-executable" : "");
  }
  if (name == "IconPixmap") return pixmaps_variant(thread_state().icons);
  if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
  if (name == "ToolTip") {
    // The ToolTip tuple is (icon name, pixmaps, title, body); the configured tooltip fills the
    // title, the rest is empty.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), config.tooltip.c_str(), "");
  }
  // False, so a click on the icon is sent as Activate, and the panel opens the menu from the Menu
  // path.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property");
  return nullptr;
}

// Method and property-get handlers; the properties are read-only, so there is no set handler.
const GDBusInterfaceVTable kItemVtable = {on_item_call, on_item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {on_menu_call, on_menu_property, nullptr, {}};

// The item's well-known name, by the protocol's convention, asked for once; the connection's
// unique name when the bus refuses it.
void take_item_name(GDBusConnection* bus) {
  TrayThread& t = thread_state();
  // The name is settled once; later watchers get the same name.
  if (!t.bus_name.empty()) return;
  // Example: a process with pid 4242 asks for "org.kde.StatusNotifierItem-4242-1".
  t.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  OwnedVariant requested(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "RequestName",
                                                     g_variant_new("(su)", t.bus_name.c_str(), 4u),
                                                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                     nullptr, nullptr));
  // A failed or timed-out RequestName leaves the connection's unique name as the one given to the
  // watcher.
  if (requested.value == nullptr) t.bus_name = g_dbus_connection_get_unique_name(bus);
}

void watcher_answered(GObject* source, GAsyncResult* result, gpointer) {
  // A successful reply means the watcher took the item; errors leave icon_shown as it was.
  OwnedVariant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  if (reply.value != nullptr) tray_state().icon_shown = true;
}

// Called by the name watch each time the watcher's name gains an owner, at the start when one
// already runs and again after each panel restart.
void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  take_item_name(bus);
  // Asynchronous, so a slow watcher never blocks the tray thread; watcher_answered runs on this
  // thread's context when the reply comes.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", thread_state().bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, watcher_answered, nullptr);
}

// Called when the watcher's name loses its owner, and also at the start when no watcher runs yet.
void watcher_gone(GDBusConnection*, const gchar*, gpointer) { tray_state().icon_shown = false; }

// ---- Balloons ----

gboolean show_pending_balloon(gpointer);

void remember_notification(GObject* source, GAsyncResult* result, gpointer) {
  // Runs on the tray thread when Notify answers or fails.
  OwnedVariant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  TrayThread& t = thread_state();
  // Cleared first so the show_pending_balloon call below can start a new Notify.
  t.notification_in_flight = false;
  if (reply.value != nullptr && g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(u)"))) {
    // On success the new id is kept so the next balloon replaces this one; on failure the previous
    // id stays.
    g_variant_get(reply.value, "(u)", &t.last_notification);
  }
  // A balloon that came meanwhile goes now, replacing this one.
  show_pending_balloon(nullptr);
}

// Runs on the tray thread; returns G_SOURCE_REMOVE so each invocation shows at most one balloon.
gboolean show_pending_balloon(gpointer) {
  TrayThread& t = thread_state();
  // One Notify call at a time: the next balloon waits in the pending slot for the id of the one
  // before, which it replaces.
  if (t.notification_in_flight) return G_SOURCE_REMOVE;
  std::optional<Balloon> balloon = take_pending_balloon();
  // With no bus the pending balloon is taken and dropped.
  if (!balloon || t.bus == nullptr) return G_SOURCE_REMOVE;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The largest icon image up to 64 pixels, as the notification's picture.
  const IconImage* picture = nullptr;
  for (const IconImage& image : t.icons) {
    // Example: with images of 16, 32, 48 and 128 pixels the 48-pixel one is chosen.
    if (image.size <= 64 && (picture == nullptr || image.size > picture->size)) picture = &image;
  }
  if (picture != nullptr) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(picture->argb.size());
    for (std::size_t i = 0; i + 3 < picture->argb.size(); i += 4) {
      // Reorders each pixel from A, R, G, B to R, G, B, A, the layout of the image-data hint.
      rgba.insert(rgba.end(), {picture->argb[i + 1], picture->argb[i + 2], picture->argb[i + 3], picture->argb[i]});
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1);
    // image-data is (width, height, row stride, has alpha, bits per sample, channels, bytes); rows
    // are packed, so the stride is size * 4.
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", picture->size, picture->size, picture->size * 4, TRUE, 8, 4, bytes));
  }
  const TrayConfig& config = stored_config();
  // Set before the call, so balloons arriving meanwhile wait in the slot.
  t.notification_in_flight = true;
  // Notify with the app name, the previous id to replace, no icon name, no actions and expiry -1,
  // which leaves the timeout to the notification server.
  g_dbus_connection_call(t.bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", config.app_name.c_str(), t.last_notification, "",
                                       balloon->title.c_str(), balloon->text.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         remember_notification, nullptr);
  return G_SOURCE_REMOVE;
}

// Scheduled by the window watcher after each step, so the LayoutUpdated signal follows the
// window's visibility.
gboolean refresh_menu_source(gpointer) {
  refresh_menu();
  return G_SOURCE_REMOVE;
}

// Runs on the tray thread. The name watch is dropped first so no later watcher appearance
// re-registers the item during shutdown.
gboolean close_source(gpointer) {
  TrayThread& t = thread_state();
  if (t.bus != nullptr) {
    if (t.watcher_watch != 0) g_bus_unwatch_name(t.watcher_watch);
    if (t.item_registration != 0) g_dbus_connection_unregister_object(t.bus, t.item_registration);
    if (t.menu_registration != 0) g_dbus_connection_unregister_object(t.bus, t.menu_registration);
    // Reset so a repeated close does nothing further to the bus.
    t.watcher_watch = t.item_registration = t.menu_registration = 0;
    tray_state().icon_shown = false;
    // Releasing the name takes the icon off the panel.
    if (!t.bus_name.empty()) {
      // Synchronous, with the reply ignored: releasing is attempted even if the name was never
      // granted.
      OwnedVariant released(g_dbus_connection_call_sync(t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "ReleaseName",
                                                        g_variant_new("(s)", t.bus_name.c_str()), nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    }
    // Flushes pending messages before the loop stops and tray_thread closes the connection.
    g_dbus_connection_flush_sync(t.bus, nullptr, nullptr);
  }
  // Ending the loop lets tray_thread close the connection and return.
  if (t.loop != nullptr) g_main_loop_quit(t.loop);
  return G_SOURCE_REMOVE;
}

// Schedules `function` on the tray thread's context; with no tray thread it is dropped.
void invoke_on_tray_thread(GSourceFunc function) {
  if (GMainContext* context = tray_state().context.load()) g_main_context_invoke(context, function, nullptr);
}

// Balloons and commands for a tray thread that has ended (or never ran) are not queued up.
struct ForgetContextOnExit {
  // Runs on every return from tray_thread, also the early ones, so later tray_notify, close_tray
  // and menu refreshes are not queued to a context that nobody runs.
  ~ForgetContextOnExit() { tray_state().context = nullptr; }
};

// Body of the tray thread; the order matters: connect, load the icon and menu, register both
// objects, watch the watcher's name, then run the loop until close_source quits it. Any failure
// before the loop ends the thread with no icon.
void tray_thread(GMainContext* context) {
  ForgetContextOnExit forget;
  TrayThread& t = thread_state();
  const TrayConfig& config = stored_config();
  // Makes `context` the default for this thread, so the async calls, name-watch callbacks and
  // method handlers below dispatch here.
  g_main_context_push_thread_default(context);
  std::string reason;
  OwnedConnection bus(connect_session_bus(reason));
  if (bus.value == nullptr) return;
  // Icons and the first menu are prepared before registration, since a panel may read them as soon
  // as the item is registered.
  t.icons = load_icon_images(config.icon_path);
  t.menu = current_menu();
  OwnedNodeInfo item_info(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  OwnedNodeInfo menu_info(g_dbus_node_info_new_for_xml(kMenuXml, nullptr));
  if (item_info.value == nullptr || menu_info.value == nullptr) return;
  t.item_registration = g_dbus_connection_register_object(
      bus.value, kItemPath, g_dbus_node_info_lookup_interface(item_info.value, kItemInterface), &kItemVtable,
      nullptr, nullptr, nullptr);
  t.menu_registration = g_dbus_connection_register_object(
      bus.value, kMenuPath, g_dbus_node_info_lookup_interface(menu_info.value, kMenuInterface), &kMenuVtable,
      nullptr, nullptr, nullptr);
  // Both objects must exist; an item without its menu is never given to a watcher.
  if (t.item_registration == 0 || t.menu_registration == 0) return;
  // Published only once registration succeeded; until then balloons and menu signals skip the bus.
  t.bus = bus.value;
  // Registers now when a watcher runs, and again each time one appears (the bus's
  // NameOwnerChanged signal, which GDBus follows for the watch).
  t.watcher_watch = g_bus_watch_name_on_connection(bus.value, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   register_with_watcher, watcher_gone, nullptr, nullptr);
  // Runs until close_source calls g_main_loop_quit.
  t.loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(t.loop);
  g_main_loop_unref(t.loop);
  t.loop = nullptr;
  // Cleared before the connection closes, so nothing later sends on it.
  t.bus = nullptr;
  // Closes the private connection; OwnedConnection then drops the last reference.
  g_dbus_connection_close_sync(bus.value, nullptr, nullptr);
}

}  // namespace

// Opens a short-lived connection for each call; either the connect reason, or a missing watcher
// with comes_later set, or an empty reason when an icon can be shown now.
TrayAvailability tray_availability() {
  TrayAvailability availability;
  OwnedConnection bus(connect_session_bus(availability.reason));
  // Without a connection the reason comes from connect_session_bus and comes_later stays false.
  if (bus.value == nullptr) return availability;
  if (!name_has_owner(bus.value, kWatcherName)) {
    availability.reason = "ningún StatusNotifierWatcher en el bus de sesión";
    availability.comes_later = true;
  }
  g_dbus_connection_close_sync(bus.value, nullptr, nullptr);
  return availability;
}

// The configuration is stored under the lock; only the first call gets past it and starts
// anything.
void start_tray(TrayConfig config) {
  TrayProcessState& state = tray_state();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.config) return;
    state.config = std::move(config);
  }
  GMainContext* context = g_main_context_new();
  // Stored before the thread starts, so invoke_on_tray_thread has a context to post to from now
  // on.
  state.context = context;
  spawn_detached_thread([context] { tray_thread(context); });
  // The watcher thread gets its own copies of the name and visibility query.
  std::string name = state.config->app_name;
  std::function<bool()> visible = state.config->window_visible;
  spawn_detached_thread([name, visible] {
    // After each step the watcher schedules a menu refresh on the tray thread; it reads icon_shown
    // to know whether the icon is up.
    run_window_watcher(
        name, visible, tray_state().window_shown, [] { invoke_on_tray_thread(refresh_menu_source); },
        [] { return tray_state().icon_shown.load(); });
  });
}

void tray_notify(std::string title, std::string text) {
  // The balloon sits in the pending slot first, so a balloon that cannot be shown yet is replaced
  // by the next one rather than queued.
  put_pending_balloon({std::move(title), std::move(text)});
  invoke_on_tray_thread(show_pending_balloon);
}

// Asynchronous: close_source runs later on the tray thread; with no tray thread this does nothing.
void close_tray() { invoke_on_tray_thread(close_source); }

}  // namespace kq
