// A connected TCP stream seen as the protocol's byte stream (for the control messages).
#pragma once

#include "kq/net/socket.h"
#include "kq/proto/byte_stream.h"

namespace kq {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(TcpStream& stream) : stream_(stream) {}

  Result<std::size_t> send_some(std::span<const std::uint8_t> bytes) override {
    if (Status sent = stream_.write_all(bytes); !sent) return sent.error();
    return bytes.size();
  }
  Result<std::size_t> receive_some(std::span<std::uint8_t> bytes) override {
    return stream_.read_some(bytes);
  }

 private:
  TcpStream& stream_;
};

}  // namespace kq
