/*
 * Waits with poll for one socket to become readable, restarting on signal interruption and
 * reporting other failures as an error.
 */
#include "receive/socket_wait.h"

#include <poll.h>

#include <cerrno>

#include "kq/os_error.h"

namespace kq {

Result<bool> wait_readable(NativeSocket socket, std::chrono::milliseconds timeout) {
  pollfd fd{};
  fd.fd = static_cast<int>(socket);
  fd.events = POLLIN;
  for (;;) {
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    // An interrupted poll restarts with the full time-out, so the whole wait can exceed it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return make_error("poll", os_error_text(errno));
    return ready > 0;
  }
}

}  // namespace kq
