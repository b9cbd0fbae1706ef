// Mixing several capture streams that each deliver at their own pace into one stream. Each
// stream writes at its own position; the mix is handed out up to the position that every live
// stream has reached. A stream that delivered nothing for the longest wait (a paused player)
// holds nobody up: when it comes back it starts again at the hand-out point. A stream that
// runs far ahead of the clock is moved back. With no live stream the output is silence at the
// clock's pace, the longest wait behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace kq {

class ClockMixer {
 public:
  // `channels` floats per frame; positions are in frames of the clock.
  ClockMixer(std::size_t channels, std::uint64_t longest_wait_frames);

  // The clock position when mixing starts; nothing before it is handed out.
  void start(std::uint64_t now);

  // Adds `frames` frames of stream `id` (null `data`: silence) at that stream's position; a
  // new stream starts at the hand-out point.
  void add(int id, const float* data, std::size_t frames, std::uint64_t now);
  void remove(int id);

  // Appends the mixed frames that are ready at clock position `now` to `out`; returns how many.
  std::size_t take(std::uint64_t now, std::vector<float>& out);

 private:
  std::size_t channels_;
  std::uint64_t wait_;
  std::uint64_t released_ = 0;  // position of accumulator_[0]
  std::deque<float> accumulator_;
  struct Cursor {
    std::uint64_t position;
    std::uint64_t last_add;  // clock position of its last delivery
  };
  std::map<int, Cursor> cursors_;
};

}  // namespace kq
