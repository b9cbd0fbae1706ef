// Where a captured picture lands in the encoded picture when the two differ in shape. A source
// wider than the output (by more than 0.05 in aspect ratio) is either cropped to its centre or
// shown whole between two bars; any other source is scaled over the whole output.
#pragma once

#include <cstdint>

namespace kq {

struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const PixelRect&) const = default;
};

struct FitRects {
  PixelRect source;       // part of the picture that is read
  PixelRect destination;  // part of the output that is written; the rest keeps the background
  bool operator==(const FitRects&) const = default;
};

FitRects fit_rects(std::uint32_t picture_width, std::uint32_t picture_height,
                   std::uint32_t output_width, std::uint32_t output_height, bool letterbox);

// float to 32-bit integer by truncation, saturating at the type's largest value, NaN as 0.
std::int32_t saturating_trunc(float value);

}  // namespace kq
