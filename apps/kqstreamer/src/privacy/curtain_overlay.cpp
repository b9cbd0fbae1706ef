/*
 * Places the overlay's emblem and two text lines from the output size, scaling by the shorter side
 * within clamped bounds, and builds the line shown under the title.
 */
#include "privacy/curtain_overlay.h"

#include <algorithm>
#include <cmath>

namespace kq {

std::string curtain_second_line() {
  return std::string("KQ STREAMER  \xC2\xB7  ") + kProductWebAddress;
}

CurtainOverlayLayout curtain_overlay_layout(std::uint32_t width, std::uint32_t height) {
  CurtainOverlayLayout l;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  l.m = std::min(w, h);
  l.emblem = static_cast<std::int32_t>(std::clamp(0.21f * l.m, 110.0f, 260.0f));
  l.centre_y = static_cast<std::int32_t>(0.41f * h);
  l.emblem_x = static_cast<std::int32_t>(width / 2) - l.emblem / 2;
  l.emblem_y = l.centre_y - l.emblem / 2;
  l.title_size = std::clamp(0.044f * l.m, 24.0f, 56.0f);
  l.line_size = std::clamp(0.022f * l.m, 14.0f, 28.0f);
  // For 1920 x 1080: m is 1080, emblem 226, centre_y 442, the emblem sits at (847, 329),
  // title_size is 47.52 and title_top is 59.4 + 113 + 442 = 614.4.
  l.title_top = 0.055f * l.m + static_cast<float>(l.emblem / 2 + l.centre_y);
  l.line_top = 0.032f * l.m + 1.45f * l.title_size + l.title_top;
  return l;
}

}  // namespace kq
