/*
 * Runs the shutdown steps in a fixed order, stopping the streamer first and ending the process
 * last; the quit action captures a copy of the context.
 */
#include "shell/quit.h"

#include "kq/core/appwin.h"
#include "kq/core/tray.h"
#include "shell/instance_file.h"
#include "shell/self_process.h"

namespace kq {

void quit_app(const QuitContext& context) {
  if (context.streamer) context.streamer->stop();
  close_app_window();
  remove_instance_file(context.data_dir, current_process_id());
  close_tray();
  exit_process_now(0);
}

QuitAction make_quit_action(QuitContext context) {
  return std::make_shared<const std::function<void()>>([context] { quit_app(context); });
}

}  // namespace kq
