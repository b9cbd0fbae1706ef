// Waiting for a socket to become readable, so that a reader can look at the shutdown flag
// between waits without losing bytes of a half-read frame.
#pragma once

#include <chrono>

#include "kq/net/socket.h"
#include "kq/result.h"

namespace kq {

// True when the socket has bytes (or the end of the stream, or an error) to read within the
// time-out; false when the time ran out.
Result<bool> wait_readable(NativeSocket socket, std::chrono::milliseconds timeout);

}  // namespace kq
