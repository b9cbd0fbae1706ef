/*
 * Computes the demonstration session's figures: a picture size chosen by resolution name, a
 * channel level that rises and falls with the tick, and the tick period.
 */
#include "video/demo_session.h"

#include <algorithm>
#include <cmath>

namespace kq {

PictureSize demo_picture_size(std::string_view resolution) {
  if (resolution == "1080p") return {1920, 1080};
  if (resolution == "vert_full") return {1080, 1920};
  if (resolution == "vert_split") return {1080, 1312};
  return {2560, 1440};
}

float demo_level(std::uint16_t id, std::uint64_t tick, bool muted) {
  if (muted) return 0.0f;
  float phase = static_cast<float>(id) + static_cast<float>(tick) * 0.17f;
  return std::fabs(std::sin(phase)) * 0.72f;
}

std::chrono::milliseconds demo_tick(std::uint32_t fps) {
  // Example: 60 fps gives 1000 / 60 = 16 ms; any rate under 30 counts as 30, giving 33 ms.
  return std::chrono::milliseconds(1000 / std::max<std::uint32_t>(fps, 30));
}

}  // namespace kq
