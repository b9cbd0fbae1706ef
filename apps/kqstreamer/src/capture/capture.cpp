#include "capture/capture.h"

#include <algorithm>

namespace kq {

std::int64_t window_capture_min_interval_100ns(std::uint32_t fps) {
  const std::int64_t rate = std::max<std::int64_t>(fps, 1);
  return std::max<std::int64_t>(10'000'000 / (2 * rate), 41'666);
}

}  // namespace kq
