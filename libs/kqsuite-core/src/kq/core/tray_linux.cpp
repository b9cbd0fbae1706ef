// Linux: no notification area is relied on. The application runs as with --no-tray and its page
// offers every action of the tray menu; these calls keep the process-wide slots only.
#include <mutex>
#include <optional>

#include "kq/core/tray.h"

namespace kq {

bool tray_supported() { return false; }

void start_tray(TrayConfig /*config*/) {}

void tray_notify(std::string title, std::string text) {
  put_pending_balloon({std::move(title), std::move(text)});
}

void close_tray() {}

}  // namespace kq
