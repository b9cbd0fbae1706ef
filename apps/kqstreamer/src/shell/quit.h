// Ending the running program: the one way it ends while it runs (tray, POST /api/quit, updater).
#pragma once

#include <filesystem>
#include <memory>

#include "session/streamer_control.h"
#include "web/api_routes.h"

namespace kq {

struct QuitContext {
  std::shared_ptr<StreamerControl> streamer;
  std::filesystem::path data_dir;
};

// Stops streaming, closes the app window, deletes instancia.json when it names this process,
// removes the tray icon and ends the process with exit code 0.
[[noreturn]] void quit_app(const QuitContext& context);

// The shared quit action running quit_app with this context.
QuitAction make_quit_action(QuitContext context);

// Runs the quit action when the system asks the program to end (Linux: SIGTERM, SIGINT and
// SIGHUP, as a session's log-out or a terminal's Ctrl+C send; also the way out
// where the session shows no tray icon).
// Nothing on Windows, where the tray's exit entry is the way out.
void quit_on_termination_request(QuitAction quit);

}  // namespace kq
