// Control messages on a TCP connection, framed by the protocol library (a 4-byte big-endian
// length, then compact JSON; the body's buffer grows as its bytes arrive).
#pragma once

#include "kq/net/socket.h"
#include "kq/net/socket_byte_stream.h"
#include "kq/proto/control.h"

namespace kq {

inline Result<ControlMsg> receive_control_msg(TcpStream& stream) {
  TcpByteStream bytes(stream);
  return read_control_msg(bytes);
}

inline Status send_control_msg(TcpStream& stream, const ControlMsg& msg) {
  TcpByteStream bytes(stream);
  return write_control_msg(bytes, msg);
}

}  // namespace kq
