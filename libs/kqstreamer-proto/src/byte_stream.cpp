#include "kq/proto/byte_stream.h"

#include <algorithm>

namespace kq {

Status ByteStream::send_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    Result<std::size_t> sent = send_some(bytes);
    if (!sent) return sent.error();
    if (*sent == 0) return Error{kWriteZeroText};
    bytes = bytes.subspan(std::min(*sent, bytes.size()));
  }
  return ok_status();
}

Status ByteStream::receive_exact(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    Result<std::size_t> got = receive_some(bytes);
    if (!got) return got.error();
    if (*got == 0) return Error{kUnexpectedEndText};
    bytes = bytes.subspan(std::min(*got, bytes.size()));
  }
  return ok_status();
}

}  // namespace kq
