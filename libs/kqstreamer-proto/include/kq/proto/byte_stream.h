// A connected byte stream as the protocol needs it: sockets implement it, and so do test fakes.
// Implementations provide the two primitives; send_all and receive_exact are built on them and
// give the protocol's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kq/result.h"

namespace kq {

// A send that took no bytes.
inline constexpr const char* kWriteZeroText = "failed to write whole buffer";
// The stream ended before the wanted bytes had all arrived.
inline constexpr const char* kUnexpectedEndText = "failed to fill whole buffer";

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Sends some of the bytes and returns how many the stream took (0 when it took none), or the
  // system's error (a send time-out included). A send interrupted by the system is repeated
  // inside; nothing else is retried.
  virtual Result<std::size_t> send_some(std::span<const std::uint8_t> bytes) = 0;

  // Receives up to bytes.size() bytes (at least one is asked for) and returns how many came;
  // 0 means the stream has ended. Errors carry the system's message (a receive time-out
  // included). Sets no time-out of its own.
  virtual Result<std::size_t> receive_some(std::span<std::uint8_t> bytes) = 0;

  // Sends every byte: after a partial send the rest follows; a send that takes no bytes ends
  // with kWriteZeroText; a system error ends the call at once with that error.
  virtual Status send_all(std::span<const std::uint8_t> bytes);

  // Receives exactly bytes.size() bytes: the end of the stream before that gives
  // kUnexpectedEndText; a system error ends the call at once with that error.
  virtual Status receive_exact(std::span<std::uint8_t> bytes);
};

}  // namespace kq
