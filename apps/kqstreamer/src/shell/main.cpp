// KQStreamer: the sender application's entry. Reads the command line, makes sure only one copy
// runs, brings the subsystems up in a fixed order, serves the local web page and API, and then
// sleeps; the process ends through the quit action.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/return_audio.h"
#include "config/channels.h"
#include "config/data_file.h"
#include "config/data_folder.h"
#include "config/log.h"
#include "config/settings.h"
#include "kq/core/appwin.h"
#include "kq/core/paths.h"
#include "kq/core/tray.h"
#include "net/control_server.h"
#include "net/discovery.h"
#include "net/link_monitor.h"
#include "net/net_env.h"
#include "net/obs_link.h"
#include "net/shared_state.h"
#include "privacy/privacy_badge.h"
#include "audio/channel_levels.h"
#include "shell/command_line.h"
#include "shell/instance_file.h"
#include "shell/quit.h"
#include "shell/self_process.h"
#include "shell/tray_actions.h"
#include "shell/uninstall.h"
#include "update/update_app.h"
#include "update/update_apply.h"
#include "update/update_check.h"
#include "update/update_settings.h"
#include "update/update_state.h"
#include "privacy/privacy_hotkey.h"
#include "session/session_wiring.h"
#include "session/streamer_control.h"
#include "web/app_backend.h"
#include "web/http_loop.h"
#include "web/http_server.h"

namespace {

constexpr const char* kAppTitle = "KQ Streamer";

[[noreturn]] void fatal(const std::string& what, const std::string& detail) {
  kq::write_log(what + ": " + detail);
  std::fprintf(stderr, "%s: %s\n", what.c_str(), detail.c_str());
  kq::exit_process_now(1);
}

// Runs a thread body on its own detached thread; a thread that cannot start ends the program.
template <class Body>
void start_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& error) {
    fatal("No se pudo iniciar un hilo", error.what());
  }
}

// The local HTTP server on the first free port of the 25 from `first`.
std::shared_ptr<kq::HttpServer> bind_http_server(std::uint16_t first) {
  if (first <= kq::kHighestStartPort) {
    for (int i = 0; i < kq::kHttpPortTries; ++i) {
      auto server = kq::HttpServer::listen("127.0.0.1", static_cast<std::uint16_t>(first + i));
      if (server) return std::move(server).value();
    }
  }
  fatal("No se pudo iniciar servidor HTTP local", "No se pudo abrir servidor HTTP local");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kq;

  // The options, before anything is read or written.
  const auto args = program_arguments(argc, argv);
  if (wants_help(args)) {
    write_standard_output(help_text());
    return 0;
  }

  // 1. The data folder, also for the browser window's profile.
  const auto data_dir = data_folder();
  set_data_dir(data_dir);

  // 2 to 4. The two modes that run instead of the application.
  if (auto request = parse_apply_update(args)) {
    (void)apply_update(*request);
    return 0;
  }
  const CommandLineOptions options = parse_options(args);
  if (options.uninstall) run_uninstall(options);

  // 6. Single instance: a running copy that answers as this program only gets its window raised.
  if (!options.skip_probe()) {
    if (auto port = instance_file_port(data_dir); port && instance_answers(*port)) {
      set_app_window_title(kAppTitle);
      set_app_window_url("http://127.0.0.1:" + std::to_string(*port) + "/");
      open_app_window();
      return 0;
    }
  }

  // 7. DPI awareness for the program's own windows.
  make_dpi_aware();

  // Temporary files of saves that an earlier run did not finish (config.json's hold the PIN).
  remove_stale_data_temporaries(data_dir);
  remove_stale_data_temporaries(data_dir / kUpdateFolderName);

  // 8 and 9. Settings and audio channels, completed and written back at once.
  std::optional<PeerRole> role;
  if (options.role) {
    role = *options.role == "receiver" ? PeerRole::receiver
           : *options.role == "both"   ? PeerRole::both
                                       : PeerRole::sender;
  }
  load_startup_config(role);
  load_startup_channels();

  // 10. The streaming session's control: a session runs the video pipeline, --demo the simulated
  // session. The meters of its channels go to the channel-level store.
  StreamerHooks hooks;
  hooks.run_pipeline = run_program_video_session;
  hooks.set_channel_level = [](std::uint16_t id, float level) { set_channel_level(id, level); };
  hooks.privacy_repaint = repaint_privacy_badge;
  install_streamer_hooks(std::move(hooks));
  auto streamer = streamer_control();
  streamer->set_demo(options.demo);

  // 11. The runtime state (one network link check on the way).
  auto state = shared_state();

  // 12. The network threads.
  NetEnv net = production_net_env();
  start_thread([state, net] { discovery_loop(state, net); });
  start_thread([state, net] { control_server(state, net); });
  start_thread([state, net] { obs_ipc_server(state, net); });
  start_thread([state] { link_monitor_loop(state); });

  // 13. The privacy badge's overlay window (none without a display; the program goes on).
  init_privacy_badge();

  // 14. Return audio by role (sender: player; receiver: sender; both: both), then the privacy
  // hotkey.
  start_return_audio_threads(config_snapshot().role);
  start_thread([] { privacy_hotkey_loop(program_privacy_hotkey_env()); });

  // 15. The quit action.
  QuitAction quit = make_quit_action(QuitContext{streamer, data_dir});
  quit_on_termination_request(quit);

  // 15 and 16. The updater's state, and its one automatic check.
  auto updater = install_update_state([quit] { (*quit)(); }, built_in_update_public_key());
  if (!options.demo && config_snapshot().check_updates) {
    start_thread([updater] { update_autocheck(updater); });
  }
  // The hand-off copy of an update just applied goes once its process has ended.
  start_thread([updater] {
    (void)remove_hand_off_copy(updater->config().program_dir, updater->config().program_file, 20,
                               std::chrono::milliseconds(500));
  });

  // 17. The local HTTP server and its request loop.
  auto server = bind_http_server(options.port);
  const std::uint16_t port = server->port();
  auto backend = std::make_shared<AppBackend>(AppObjects{streamer, state, net});
  start_thread([server, port, quit, backend] { http_server_loop(server, port, quit, backend); });

  // 18 and 19. The page address, and instancia.json for a later start to find this one.
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (!options.demo) write_instance_file(data_dir, current_process_id(), port);
  std::printf("KQ Streamer %s: página local en %s\n", KQ_VERSION_TEXT, address.c_str());
  std::fflush(stdout);

  // 20 and 21. The app window and the notification-area icon. Where the session offers no
  // notification area the program runs as with --no-tray (its page offers every tray action),
  // and the log says why, once. A session bus whose panel has not come up yet (the start at
  // log-on often comes first) gets the tray all the same: its icon appears with the panel.
  set_app_window_title(kAppTitle);
  set_app_window_url(address);
  TrayAvailability tray;
  if (!options.no_tray) {
    tray = tray_availability();
    if (!tray.reason.empty()) {
      write_log("[TRAY] Sin icono en la bandeja (" + tray.reason + "): la app sigue como con --no-tray" +
                (tray.comes_later ? " hasta que aparezca uno." : "."));
    }
  }
  if (options.no_tray || (!tray.reason.empty() && !tray.comes_later)) {
    if (!options.no_open()) open_app_window();
  } else {
    start_app_tray(streamer, quit, data_dir, !options.no_open());
  }

  // 22. The main thread only sleeps; the quit action ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
