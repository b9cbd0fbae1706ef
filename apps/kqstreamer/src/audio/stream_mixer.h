// Mixing several capture streams that each deliver at their own pace into one stream that
// runs on the clock: every stream writes at its own position, and what lies further back than
// the latency is handed out mixed. A stream that falls behind is moved up to the hand-out
// point (its late frames are lost); a stream that runs far ahead is moved back. With no stream
// at all the output is silence at the clock's pace.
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
  ClockMixer(std::size_t channels, std::uint64_t latency_frames);

  // The clock position when mixing starts; nothing before it is handed out.
  void start(std::uint64_t now);

  // Adds `frames` frames of stream `id` (null `data`: silence) at that stream's position.
  void add(int id, const float* data, std::size_t frames, std::uint64_t now);
  void remove(int id);

  // Appends the mixed frames up to now - latency to `out`; returns how many frames.
  std::size_t take(std::uint64_t now, std::vector<float>& out);

 private:
  std::size_t channels_;
  std::uint64_t latency_;
  std::uint64_t released_ = 0;  // position of accumulator_[0]
  std::deque<float> accumulator_;
  std::map<int, std::uint64_t> cursors_;
};

}  // namespace kq
