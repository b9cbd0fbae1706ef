/*
 * Works out which part of the captured picture is read and which part of the output is written,
 * plus the float-to-integer helper it needs. Every side is first capped to the int32 range, then
 * the two aspect ratios are compared. Only a source wider than the output by more than 0.05
 * changes a rectangle: letterboxing shrinks the destination height around the centre, and
 * otherwise the source is cropped to a centred width.
 */
#include "encode/fit_rects.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kq {

std::int32_t saturating_trunc(float value) {
  if (std::isnan(value)) return 0;
  // 2147483647 has no exact float form and rounds to 2^31, so any float from 2^31 up already
  // overflows int32 and saturates here, while -2^31 itself is representable and maps exactly to
  // the minimum.
  constexpr float kMax = 2147483648.0f;  // 2^31, the first value that no longer fits
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

FitRects fit_rects(std::uint32_t picture_width, std::uint32_t picture_height,
                   std::uint32_t output_width, std::uint32_t output_height, bool letterbox) {
  // Sizes beyond 2^31 are not pictures; keep the arithmetic in range regardless.
  const auto side = [](std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7FFFFFFF));
  };
  const std::int32_t pw = side(picture_width);
  const std::int32_t ph = side(picture_height);
  const std::int32_t ow = side(output_width);
  const std::int32_t oh = side(output_height);

  FitRects rects{{0, 0, pw, ph}, {0, 0, ow, oh}};
  // A height of 0 divides by 1, so the aspect ratio becomes the width rather than infinity or NaN.
  const float source_aspect = static_cast<float>(pw) / static_cast<float>(std::max(ph, 1));
  const float output_aspect = static_cast<float>(ow) / static_cast<float>(std::max(oh, 1));
  // Example: 3440x1440 (2.389) into 1920x1080 (1.778) differs by 0.61 and is adjusted; a narrower
  // or near-equal source keeps the whole-to-whole rectangles set above.
  if (!(std::fabs(source_aspect - output_aspect) > 0.05f) || !(source_aspect > output_aspect)) {
    return rects;
  }
  if (letterbox) {
    // Example: 1920 / 2.389 gives 803, top = (1080 - 803) / 2 = 138, so the destination is rows
    // 138 to 941; the min keeps rounding from passing the output height.
    const std::int32_t shown_height =
        std::min(oh, saturating_trunc(static_cast<float>(ow) / source_aspect));
    const std::int32_t top = (oh - shown_height) / 2;
    rects.destination = {0, top, ow, top + shown_height};
  } else {
    // Example: 1.778 * 1440 gives 2560 columns, left = (3440 - 2560) / 2 = 440, so the source is
    // columns 440 to 3000.
    const std::int32_t crop_width =
        std::min(pw, saturating_trunc(output_aspect * static_cast<float>(ph)));
    const std::int32_t left = (pw - crop_width) / 2;
    rects.source = {left, 0, left + crop_width, ph};
  }
  return rects;
}

}  // namespace kq
