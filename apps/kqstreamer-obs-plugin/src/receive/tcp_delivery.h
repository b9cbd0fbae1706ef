// What one TCP video connection delivered lately (bytes and complete frames per second over the
// last few seconds), and which connection of a full port gives way to a new one.
//
// What counts first is where the peer stands (hub/sender_place.h): a connection never gives way
// to a newcomer standing lower than its peer (a sender chosen in a source, paired or
// authenticated, then one whose frames lately became pictures), however many bytes or frames
// the newcomer sends. Among those standing lowest, never one that delivered frames within the
// last 2 s while one that did not is open; otherwise the one that delivered the fewest bytes,
// then the fewest frames, then the one whose last frame is oldest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>

#include "hub/sender_place.h"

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

  // Lower ranks give way first: the peer's place, delivering, bytes, frames, last frame.
  using Rank = std::tuple<SenderPlace, bool, std::uint64_t, std::uint64_t, Clock::time_point>;
  Rank rank(Clock::time_point now, SenderPlace place) const {
    std::uint64_t bytes = 0, frames = 0;
    const std::int64_t second = second_of(now);
    for (const Bucket& b : buckets_) {
      if (b.second > second - static_cast<std::int64_t>(kSeconds) && b.second <= second) {
        bytes += b.bytes;
        frames += b.frames;
      }
    }
    const bool delivering = delivered_ && now - last_frame_ < kDeliveringWithin;
    return {place, delivering, bytes, frames, last_frame_};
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

// The connection that gives way to a newcomer: the lowest rank, never one whose peer stands
// higher than the newcomer (the newcomer is then turned away: none).
inline std::optional<std::size_t> connection_giving_way(std::span<const TcpDelivery::Rank> ranks,
                                                        SenderPlace newcomer) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (std::get<0>(ranks[i]) > newcomer) continue;
    if (!chosen || ranks[i] < ranks[*chosen]) chosen = i;
  }
  return chosen;
}

}  // namespace kq
