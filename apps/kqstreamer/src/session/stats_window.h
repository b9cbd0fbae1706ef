// The pipeline's one-second statistics window: frames the queue to the media sender took and
// bytes sent turned into the frame rate and bitrate shown on the page.
#pragma once

#include <cstdint>

namespace kq {

struct WindowFigures {
  float fps = 0;
  float bitrate_mbps = 0;
};

class StatsWindow {
 public:
  explicit StatsWindow(std::int64_t start_us) : start_us_(start_us) {}

  void count_frame() { ++frames_; }
  std::uint64_t frames() const { return frames_; }

  // True once at least a second has passed since the window started.
  bool due(std::int64_t now_us) const { return now_us - start_us_ >= 1'000'000; }

  // Figures over the elapsed time (at least 0.01 s) with the bytes sent meanwhile; the window
  // then restarts at now.
  WindowFigures close(std::int64_t now_us, std::uint64_t sent_bytes);

 private:
  std::int64_t start_us_;
  std::uint64_t frames_ = 0;
};

}  // namespace kq
