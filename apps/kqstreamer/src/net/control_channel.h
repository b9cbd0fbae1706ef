// Control messages on a TCP connection: each frame is a 4-byte big-endian length (1 to
// 1,048,576) and that many bytes of compact JSON.
#pragma once

#include <string>

#include "kq/net/socket.h"
#include "kq/proto/control.h"

namespace kq {

// Reads one frame and its message. The body's buffer grows as its bytes arrive (in steps of at
// most 64 KiB), so an announced length costs memory only once the peer has really sent it.
Result<ControlMsg> receive_control_msg(TcpStream& stream);
// Writes one message as one frame.
Status send_control_msg(TcpStream& stream, const ControlMsg& msg);

}  // namespace kq
