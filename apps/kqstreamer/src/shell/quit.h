// Ending the running program: the one way it ends while it runs (tray, POST /api/quit, updater).
#pragma once

#include <filesystem>
#include <memory>

#include "video/streamer_control.h"
#include "web/api_routes.h"

namespace kq {

struct QuitContext {
  std::shared_ptr<StreamerControl> streamer;
  std::filesystem::path data_dir;
};

// Stops streaming, closes the app window, deletes instancia.json when it names this process and
// ends the process with exit code 0.
[[noreturn]] void quit_app(const QuitContext& context);

// The shared quit action running quit_app with this context.
QuitAction make_quit_action(QuitContext context);

}  // namespace kq
