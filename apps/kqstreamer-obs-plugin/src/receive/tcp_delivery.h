// What one TCP video connection delivered lately (bytes and complete frames per second over the
// last few seconds), and which connection of a full port gives way to a new one: never one that
// delivered video within the last 2 s while one that did not is open; otherwise the one that
// delivered the fewest bytes, then the fewest frames, then the one whose last frame is oldest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <tuple>

namespace kq {

class TcpDelivery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSeconds = 4;  // the window of "lately"
  static constexpr std::chrono::seconds kDeliveringWithin{2};

  explicit TcpDelivery(Clock::time_point opened) : last_frame_(opened) {}

  void add(Clock::time_point now, std::size_t bytes, std::size_t frames) {
    Bucket& b = bucket(now);
    b.bytes += bytes;
    b.frames += frames;
    if (frames > 0) {
      last_frame_ = now;
      delivered_ = true;
    }
  }

  // Lower ranks give way first.
  using Rank = std::tuple<bool, std::uint64_t, std::uint64_t, Clock::time_point>;
  Rank rank(Clock::time_point now) const {
    std::uint64_t bytes = 0, frames = 0;
    const std::int64_t second = second_of(now);
    for (const Bucket& b : buckets_) {
      if (b.second > second - static_cast<std::int64_t>(kSeconds) && b.second <= second) {
        bytes += b.bytes;
        frames += b.frames;
      }
    }
    const bool delivering = delivered_ && now - last_frame_ < kDeliveringWithin;
    return {delivering, bytes, frames, last_frame_};
  }

 private:
  struct Bucket {
    std::int64_t second = -1;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
  };
  static std::int64_t second_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  Bucket& bucket(Clock::time_point now) {
    const std::int64_t second = second_of(now);
    Bucket& b = buckets_[static_cast<std::size_t>(second) % kSeconds];
    if (b.second != second) b = Bucket{second, 0, 0};
    return b;
  }

  std::array<Bucket, kSeconds> buckets_{};
  Clock::time_point last_frame_;  // the connection's start until its first complete frame
  bool delivered_ = false;
};

}  // namespace kq
