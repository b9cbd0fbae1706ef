// A scripted ByteStream for the tests: hands out `input` in pieces of at most `receive_piece`
// bytes, then reports the end (or `receive_error`); takes at most `send_piece` bytes per send
// into `sent`, and nothing once `accept_total` bytes have been taken.
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kq/proto/byte_stream.h"

namespace kq::testing_support {

class FakeStream : public ByteStream {
 public:
  std::string input;
  std::size_t at = 0;
  std::size_t receive_piece = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> receive_error;  // instead of the end of the stream

  std::string sent;
  std::vector<std::size_t> send_calls;  // bytes offered per send_some
  std::size_t send_piece = std::numeric_limits<std::size_t>::max();
  std::size_t accept_total = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> send_error;

  Result<std::size_t> send_some(std::span<const std::uint8_t> bytes) override {
    send_calls.push_back(bytes.size());
    if (send_error) return Error{*send_error};
    std::size_t n = std::min({bytes.size(), send_piece, accept_total - sent.size()});
    sent.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }

  Result<std::size_t> receive_some(std::span<std::uint8_t> bytes) override {
    if (at == input.size()) {
      if (receive_error) return Error{*receive_error};
      return std::size_t{0};
    }
    std::size_t n = std::min({bytes.size(), receive_piece, input.size() - at});
    std::copy_n(input.data() + at, n, reinterpret_cast<char*>(bytes.data()));
    at += n;
    return n;
  }
};

}  // namespace kq::testing_support
