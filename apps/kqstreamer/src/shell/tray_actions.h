// What the notification-area icon does in this application: its three own menu items, the
// configuration handed to the tray (names, icon file, window and start-at-log-on callbacks, the
// quit action) and the balloons that report each action.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/autostart_reply.h"
#include "kq/json.h"
#include "session/streamer_control.h"
#include "web/api_routes.h"

namespace kq {

inline constexpr const char* kTrayAppName = "KQ Streamer";

// The tray's three items, in menu order (ids 100, 101, 102).
inline constexpr const char* kTrayItemStreaming = "Iniciar / Detener transmisión";
inline constexpr const char* kTrayItemPrivacy = "Modo privacidad (Ctrl+Shift+P)";
inline constexpr const char* kTrayItemObsAlerts = "Alertas de OBS a audífonos (On/Off)";

// How the tray actions report: a balloon titled "KQ Streamer" (tray_notify in the program).
using TrayBalloon = std::function<void(const std::string& text)>;

// Starts or stops streaming; the balloon says which, or shows the refusal text.
void tray_toggle_streaming(StreamerControl& streamer, const TrayBalloon& balloon);
// Flips privacy mode (with a key frame and a badge repaint).
void tray_toggle_privacy(const TrayBalloon& balloon);
// Switches the return of OBS alerts to the headphones on or off and saves the setting.
void tray_toggle_obs_alerts(const TrayBalloon& balloon);

bool autostart_enabled();
std::string set_autostart(bool enable);

// The icon's file name, beside the program or in the data folder.
inline constexpr const char* kTrayIconFileName = "kqstreamer_cian.ico";

// The tray icon file: assets/kqstreamer_cian.ico or kqstreamer_cian.ico in the program folder,
// else kqstreamer_cian.ico in the data folder, written there from the built-in icon when no file
// exists anywhere (failures ignored; that path is used all the same).
std::filesystem::path find_tray_icon(const std::filesystem::path& program_folder,
                                     const std::filesystem::path& data_folder);

// The tray's set-up at start: the items, the delayed opening of the app window (unless
// `open_window` is false), the icon, the configuration, the tray thread and the window watcher.
void start_app_tray(std::shared_ptr<StreamerControl> streamer, QuitAction quit,
                    const std::filesystem::path& data_folder, bool open_window);

}  // namespace kq
