#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/tray.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

using kq::TrayMenuEntry;

// The menu as "id:text[flags]" lines, separators as "-".
std::vector<std::string> lines(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.separator) {
      out.push_back("-");
      continue;
    }
    out.push_back(std::to_string(e.id) + ":" + e.text + (e.grayed ? " [gris]" : "") + (e.checked ? " [x]" : ""));
  }
  return out;
}

// The start-at-log-on entry as each build names it.
#ifdef _WIN32
const std::string kAutostartEntry = "5:Abrir al iniciar Windows";
#else
const std::string kAutostartEntry = "5:Abrir al iniciar sesión";
#endif

kq::TrayConfig app_config() {
  kq::TrayConfig config;
  config.app_name = "KQ Streamer";
  config.tooltip = "KQ Streamer v0.1.23";
  return config;
}

TEST(TrayMenu, EntriesInOrderForEachState) {
  const std::vector<std::string> items = {"Iniciar / Detener transmisión", "Modo privacidad (Ctrl+Shift+P)",
                                          "Alertas de OBS a audífonos (On/Off)"};
  kq::TrayConfig config = app_config();
  EXPECT_EQ(lines(kq::tray_menu_model(config, false, items, false, true)),
            (std::vector<std::string>{"1:KQ Streamer v0.1.23 [gris]", "-", "2:Mostrar KQ Streamer",
                                      "100:Iniciar / Detener transmisión", "101:Modo privacidad (Ctrl+Shift+P)",
                                      "102:Alertas de OBS a audífonos (On/Off)", kAutostartEntry + " [x]",
                                      "-", "9:Salir de KQ Streamer"}));
  // Window shown: "Ocultar la ventana"; no items; start at log-on off.
  EXPECT_EQ(lines(kq::tray_menu_model(config, true, {}, false, false)),
            (std::vector<std::string>{"1:KQ Streamer v0.1.23 [gris]", "-", "3:Ocultar la ventana",
                                      kAutostartEntry, "-", "9:Salir de KQ Streamer"}));
  // The overlay entry only with both overlay callbacks.
  config.overlay_enabled = [] { return true; };
  EXPECT_EQ(lines(kq::tray_menu_model(config, true, {}, true, false))[3], kAutostartEntry);
  config.toggle_overlay = [] {};
  EXPECT_EQ(lines(kq::tray_menu_model(config, true, {}, true, false))[3], "4:Overlay en el juego [x]");
}

TEST(TrayMenu, WindowClassAndFieldCopies) {
  EXPECT_EQ(kq::tray_window_class("KQ Streamer"), "KQStreamerTray");
  EXPECT_EQ(kq::tray_window_class(" a b "), "abTray");

  struct Case {
    std::string text;
    std::size_t units;
    std::u16string expected;
  };
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {"", 128, std::u16string(1, u'\0')},
      {"KQ", 128, u"KQ" + std::u16string(1, u'\0')},
      {long_text, 128, std::u16string(127, u'x') + std::u16string(1, u'\0')},
      {long_text, 64, std::u16string(63, u'x') + std::u16string(1, u'\0')},
      {long_text, 256, std::u16string(255, u'x') + std::u16string(1, u'\0')},
      {"ñá", 128, u"ñá" + std::u16string(1, u'\0')},
      // Cut between the halves of a surrogate pair: 62 units, then the first half alone.
      {std::string(62, 'a') + "\xF0\x9F\x8E\xAE", 64,
       std::u16string(62, u'a') + std::u16string(1, static_cast<char16_t>(0xD83C)) + std::u16string(1, u'\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(kq::copy_to_wide_field(c.text, c.units), c.expected) << c.text.size();
}

TEST(TrayMenu, CommandsRunTheirCallbacksOffTheTrayThread) {
  std::vector<std::string> log;
  kq::TrayConfig config = app_config();
  config.show = [&] { log.push_back("show"); };
  config.hide = [&] { log.push_back("hide"); };
  config.quit = [&] { log.push_back("quit"); };
  bool autostart_on = true;
  config.autostart_enabled = [&] { return autostart_on; };
  config.set_autostart = [&](bool on) {
    log.push_back(std::string("autostart ") + (on ? "on" : "off"));
    return std::string("KQ Streamer ya no se abrirá al iniciar Windows.");
  };
  const std::vector<std::function<void()>> items = {[&] { log.push_back("item0"); },
                                                    [&] { log.push_back("item1"); }};
  int spawned = 0;
  const kq::TraySpawn spawn = [&](std::function<void()> work) {
    ++spawned;
    work();
  };
  std::vector<std::pair<std::string, std::string>> balloons;
  const auto notify = [&](std::string title, std::string text) { balloons.emplace_back(title, text); };

  struct Case {
    unsigned id;
    std::vector<std::string> log;
    int spawned;
    bool shown_after;
  };
  const std::vector<Case> cases = {
      {kq::kTrayIdShow, {"show"}, 1, true},
      {kq::kTrayIdHide, {"hide"}, 1, false},
      {kq::kTrayIdAutostart, {"autostart off"}, 1, false},
      {kq::kTrayIdQuit, {"quit"}, 1, false},
      {100, {"item0"}, 1, false},
      {101, {"item1"}, 1, false},
      {102, {}, 0, false},  // beyond the item list
      {0, {}, 0, false},    // menu dismissed
      {kq::kTrayIdOverlay, {}, 0, false},  // no overlay pair
      {7, {}, 0, false},
  };
  for (const Case& c : cases) {
    log.clear();
    spawned = 0;
    std::atomic<bool> shown{c.id == kq::kTrayIdHide};
    kq::tray_dispatch(c.id, config, items, shown, spawn, notify);
    EXPECT_EQ(log, c.log) << c.id;
    EXPECT_EQ(spawned, c.spawned) << c.id;
    EXPECT_EQ(shown.load(), c.shown_after) << c.id;
  }
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].first, "KQ Streamer");
  EXPECT_EQ(balloons[0].second, "KQ Streamer ya no se abrirá al iniciar Windows.");
}

// The ICO directory read with hostile values: only PNG images that lie inside the file count.
TEST(TrayIcon, PngImagesOfAnIcoFile) {
  const std::string png16 = std::string("\x89PNG\r\n\x1a\n", 8) + "sixteen";
  const std::string png256 = std::string("\x89PNG\r\n\x1a\n", 8) + "big";
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  auto entry = [&](unsigned size, std::uint32_t bytes, std::uint32_t offset) {
    return std::string{static_cast<char>(size), static_cast<char>(size), 0, 0} + u16(1) + u16(32) + u32(bytes) + u32(offset);
  };
  const std::uint32_t data = 6 + 16 * 5;
  std::string ico = u16(0) + u16(1) + u16(5);
  ico += entry(16, static_cast<std::uint32_t>(png16.size()), data);
  ico += entry(0, static_cast<std::uint32_t>(png256.size()), data + static_cast<std::uint32_t>(png16.size()));
  ico += entry(32, 40, data);                    // not a PNG where it points (a BMP would be)
  ico += entry(48, 0xFFFFFFF0u, data);           // runs past the end of the file
  ico += entry(64, 20, 0xFFFFFFFFu);             // starts past the end
  const std::string with_data = ico + png16 + png256 + std::string(40, 'b');
  // The third entry points at png16 too, but claims 40 bytes: still a PNG signature, kept.
  auto images = kq::ico_png_images(with_data);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].size, 16);
  EXPECT_EQ(images[0].png, png16);
  EXPECT_EQ(images[1].size, 256);
  EXPECT_EQ(images[1].png, png256);
  EXPECT_EQ(images[2].size, 32);
  // Not an icon file, or a directory cut short.
  EXPECT_TRUE(kq::ico_png_images("").empty());
  EXPECT_TRUE(kq::ico_png_images(u16(0) + u16(2) + u16(1)).empty());
  EXPECT_TRUE(kq::ico_png_images(ico.substr(0, 6 + 8)).empty());
}

TEST(TrayBalloon, OnlyTheNewestPendingBalloonIsKept) {
  kq::put_pending_balloon({"a", "first"});
  kq::put_pending_balloon({"b", "second"});
  auto taken = kq::take_pending_balloon();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->title, "b");
  EXPECT_EQ(taken->text, "second");
  EXPECT_FALSE(kq::take_pending_balloon().has_value());
}

TEST(TrayWatcher, TellsOnceAfterTheWindowWasSeenAndClosed) {
  struct Step {
    bool visible;
    bool exists;
    bool balloon;
    bool icon = true;
  };
  // Never seen (start with --startup): nothing, however long it stays closed.
  {
    kq::WatcherMemory memory;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(kq::watcher_step(memory, "KQ Streamer", false, [] { return false; }));
  }
  const std::vector<Step> steps = {
      {true, true, false, false},    // seen while no icon is up (a panel not started yet)
      {false, false, false, false},  // closed: no icon for the balloon to point at
      {false, false, false},         // the icon is up, but the window was not seen with it
      {true, true, false, false},    // opened again, the panel restarting
      {false, false, false},         // closed with the icon back: not seen with it either
      {true, true, false},    // seen
      {false, true, false},   // hidden or minimised: still exists
      {true, true, false},
      {false, false, true},   // closed: the balloon
      {true, true, false},
      {false, false, false},  // never twice
  };
  kq::WatcherMemory memory;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    bool exists = steps[i].exists;
    auto balloon =
        kq::watcher_step(memory, "KQ Streamer", steps[i].visible, [exists] { return exists; }, steps[i].icon);
    EXPECT_EQ(balloon.has_value(), steps[i].balloon) << i;
    if (balloon) {
      EXPECT_EQ(balloon->title, "KQ Streamer sigue funcionando");
      EXPECT_EQ(balloon->text,
                "Cerraste la ventana, pero la app sigue en la bandeja. Doble clic en el ícono para volver a "
                "abrirla o clic derecho → Salir para terminar.");
    }
  }
}

#ifdef _WIN32
// The real icon under wine: the hidden window appears with its class, a double click on the icon
// runs show on another thread, a balloon is accepted, and closing removes the window.
TEST(TrayWindows, IconWindowDoubleClickAndClose) {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) GTEST_SKIP() << "CreateWindowExW refused: wine has no display driver here (no X server in DISPLAY)";
  DestroyWindow(probe);
  std::atomic<int> shown{0};
  kq::TrayConfig config;
  config.app_name = "KQ Tray Test";
  config.tooltip = "KQ Tray Test v0";
  config.icon_path = "C:\\no\\such\\icon.ico";  // the system's application icon instead
  config.show = [&] { ++shown; };
  config.window_visible = [] { return false; };
  kq::start_tray(config);
  HWND window = nullptr;
  for (int i = 0; i < 100 && window == nullptr; ++i) {
    window = FindWindowW(L"KQTrayTestTray", L"KQ Tray Test");
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(window, nullptr) << "the tray window did not appear";
  SendMessageW(window, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  for (int i = 0; i < 100 && shown.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shown.load(), 1);
  kq::tray_notify("KQ Streamer", "Transmitiendo a red local.");
  // A second configuration is ignored: no second window.
  config.app_name = "KQ Tray Other";
  kq::start_tray(config);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(FindWindowW(L"KQTrayOtherTray", nullptr), nullptr);
  kq::close_tray();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !IsWindow(window);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}
#else
// Without a session bus the program shows no icon and says why; no bus is started for it.
TEST(TrayLinux, NoSessionBusMeansNoIcon) {
  const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string address = saved_address ? saved_address : "";
  const std::string runtime = saved_runtime ? saved_runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-kq-runtime", 1);
  EXPECT_EQ(kq::tray_unavailable_reason(), "no hay bus de sesión de D-Bus");
  EXPECT_FALSE(kq::tray_supported());
  // An address nobody listens on: the failure names the connection step.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-kq-runtime/bus", 1);
  EXPECT_EQ(kq::tray_unavailable_reason().rfind("no se pudo conectar al bus de sesión de D-Bus: ", 0), 0u);
  // A bus that takes the connection and never answers: given up after a few seconds.
  const std::string socket_path = "/tmp/kq_silent_bus_" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un place{};
  place.sun_family = AF_UNIX;
  std::snprintf(place.sun_path, sizeof(place.sun_path), "%s", socket_path.c_str());
  ::unlink(socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&place), sizeof(place)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kq::tray_unavailable_reason().rfind("no se pudo conectar al bus de sesión de D-Bus: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(listener);
  ::unlink(socket_path.c_str());
  if (saved_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}
#endif

}  // namespace
