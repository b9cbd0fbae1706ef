/*
 * Waits with select for one socket to become readable, turning the millisecond time-out into
 * seconds and microseconds.
 */
#include "receive/socket_wait.h"

#include <winsock2.h>

#include "kq/os_error.h"

namespace kq {

Result<bool> wait_readable(NativeSocket socket, std::chrono::milliseconds timeout) {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(static_cast<SOCKET>(socket), &read_set);
  timeval limit{};
  // For example, 1500 ms becomes 1 s and 500000 µs.
  limit.tv_sec = static_cast<long>(timeout.count() / 1000);
  limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // Winsock ignores select's first argument, so 0 is passed.
  const int ready = ::select(0, &read_set, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR) return make_error("select", os_error_text(::WSAGetLastError()));
  return ready > 0;
}

}  // namespace kq
