// Cutting interleaved stereo samples into 10 ms "KQA1" / "KQR1" datagrams with a running
// sequence number and a time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kq {

class AudioPacketizer {
 public:
  AudioPacketizer(std::uint32_t magic, std::uint16_t channel) : magic_(magic), channel_(channel) {}

  // Samples waiting for a whole packet (L, R, L, R, ...).
  std::vector<std::int16_t>& pending() { return pending_; }
  std::size_t pending_samples() const { return pending_.size() - consumed_; }
  // Drops an unfinished packet (a new capture attempt starts empty); the sequence runs on.
  void clear_pending();

  // While 960 samples or more wait: the next sequence number (wrapping), the time stamp from
  // `now_us`, and one datagram handed to `send`. Returns how many datagrams were built.
  std::size_t flush(const std::function<std::uint64_t()>& now_us,
                    const std::function<void(std::span<const std::uint8_t>)>& send);

  std::uint32_t sequence() const { return sequence_; }

 private:
  std::uint32_t magic_;
  std::uint16_t channel_;
  std::uint32_t sequence_ = 0;
  std::vector<std::int16_t> pending_;
  std::size_t consumed_ = 0;
};

}  // namespace kq
