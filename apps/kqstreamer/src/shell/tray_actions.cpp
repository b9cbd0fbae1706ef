#include "shell/tray_actions.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "audio/return_audio.h"
#include "config/settings.h"
#include "kq/core/appwin.h"
#include "kq/core/autostart.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "net/net_env.h"
#include "net/pairing_client.h"
#include "kq/core/tray.h"
#include "resources/assets.h"

namespace kq {

namespace {

constexpr const char* kIconFile = kTrayIconFileName;

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

void tray_toggle_streaming(StreamerControl& streamer, const TrayBalloon& balloon) {
  if (streamer.streaming()) {
    streamer.stop();
    balloon("Transmisión detenida.");
    return;
  }
  Status started = streamer.start();
  balloon(started ? std::string("Transmitiendo a red local.") : started.error_text());
}

void tray_toggle_privacy(const TrayBalloon& balloon) {
  const bool on = toggle_privacy();
  balloon(on ? "Modo privacidad ACTIVADO." : "Modo privacidad desactivado.");
}

void tray_toggle_obs_alerts(const TrayBalloon& balloon) {
  // The return-audio threads follow the saved setting on their own; the paired OBS computer is
  // told of the change.
  const bool on = toggle_return_audio();
  announce_return_audio_async(production_net_env());
  balloon(on ? "Retorno de alertas OBS activado." : "Retorno de alertas OBS silenciado.");
}

bool autostart_enabled() { return autostart_flag(autostart_query()); }

std::string set_autostart(bool enable) {
  return autostart_message(enable ? autostart_enable() : autostart_disable());
}

std::filesystem::path find_tray_icon(const std::filesystem::path& program_folder,
                                     const std::filesystem::path& data_folder) {
  for (const auto& candidate : {program_folder / "assets" / kIconFile, program_folder / kIconFile,
                                data_folder / kIconFile}) {
    if (regular_file_at(candidate)) return candidate;
  }
  const std::filesystem::path written = data_folder / kIconFile;
  std::error_code ignored;
  std::filesystem::create_directories(data_folder, ignored);
  if (auto icon = embedded_asset(kIconFile)) {
    Status status = write_file_replace(written, *icon);
    (void)status;
  }
  return written;
}

void start_app_tray(std::shared_ptr<StreamerControl> streamer, QuitAction quit,
                    const std::filesystem::path& data_folder, bool open_window) {
  const TrayBalloon balloon = [](const std::string& text) { tray_notify(kTrayAppName, text); };
  add_tray_item(kTrayItemStreaming, [streamer, balloon] { tray_toggle_streaming(*streamer, balloon); });
  add_tray_item(kTrayItemPrivacy, [balloon] { tray_toggle_privacy(balloon); });
  add_tray_item(kTrayItemObsAlerts, [balloon] { tray_toggle_obs_alerts(balloon); });
  if (open_window) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      open_app_window();
    }).detach();
  }
  TrayConfig config;
  config.app_name = kTrayAppName;
  config.tooltip = std::string(kTrayAppName) + " v" + KQ_VERSION_TEXT;
  config.icon_path = find_tray_icon(program_dir(), data_folder);
  config.show = [] { open_app_window(); };
  config.hide = [] { hide_app_window(); };
  config.window_visible = [] { return app_window_visible(); };
  config.autostart_enabled = [] { return autostart_enabled(); };
  config.set_autostart = [](bool enable) { return set_autostart(enable); };
  config.quit = [quit] {
    if (quit && *quit) (*quit)();
  };
  start_tray(std::move(config));
}

}  // namespace kq
