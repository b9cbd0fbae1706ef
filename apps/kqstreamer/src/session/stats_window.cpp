/*
 * Turns one window's frame count and sent bytes into rates, then restarts the window at now.
 */
#include "session/stats_window.h"

#include <algorithm>

namespace kq {

WindowFigures StatsWindow::close(std::int64_t now_us, std::uint64_t sent_bytes) {
  const float elapsed =
      std::max(static_cast<float>(static_cast<double>(now_us - start_us_) / 1e6), 0.01f);
  WindowFigures figures;
  figures.fps = static_cast<float>(frames_) / elapsed;
  // For example, 2,500,000 bytes over 2 s give 20,000,000 bits / 2 / 1e6 = 10 Mbps.
  figures.bitrate_mbps = static_cast<float>(sent_bytes) * 8.0f / elapsed / 1'000'000.0f;
  start_us_ = now_us;
  frames_ = 0;
  return figures;
}

}  // namespace kq
