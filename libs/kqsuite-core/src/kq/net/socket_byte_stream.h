// A TCP connection as the protocol library's byte stream. Header only: programs that use it
// link the protocol library themselves (the socket library does not depend on it).
#pragma once

#include "kq/net/socket.h"
#include "kq/proto/byte_stream.h"

namespace kq {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(TcpStream& stream) : stream_(stream) {}

  Result<std::size_t> send_some(std::span<const std::uint8_t> bytes) override {
    // write_all repeats partial sends itself; a send that takes nothing is an error there.
    auto st = stream_.write_all(bytes);
    if (!st) return st.error();
    return bytes.size();
  }

  Result<std::size_t> receive_some(std::span<std::uint8_t> bytes) override { return stream_.read_some(bytes); }

 private:
  TcpStream& stream_;
};

}  // namespace kq
