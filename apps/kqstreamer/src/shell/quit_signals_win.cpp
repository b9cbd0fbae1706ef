#include "shell/quit.h"

namespace kq {

// The program is a GUI program without a console; the tray's exit entry, the page and the
// updater end it through the quit action.
void quit_on_termination_request(QuitAction /*quit*/) {}

}  // namespace kq
