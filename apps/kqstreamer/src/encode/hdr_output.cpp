/*
 * Decides how a captured picture reaches the colour conversion, and turns scRGB half-float pixels
 * into PQ-coded BT.2020 integer samples. picture_route adds an HDR-to-SDR pass only for linear
 * scRGB going to SDR output. For each pixel, scrgb_to_pq_bt2020 converts three halves from BT.709
 * to BT.2020 primaries, scales them by 80 nits per unit, applies PQ and quantises to full_scale.
 */
#include "encode/hdr_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/hdr_stats.h"

namespace kq {
namespace {

// In scRGB, a value of 1.0 stands for 80 nits.
constexpr float kScRgbNits = 80.0f;

std::uint16_t to_code(float value, std::uint16_t full_scale) {
  // Example: 0.5 at full_scale 1023 gives lround(511.5) = 512; values outside 0..1 are clamped
  // first.
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * full_scale));
}

}  // namespace

PictureRoute picture_route(PictureLight light, bool hdr_output, bool pass_available) {
  PictureRoute route;
  // Without an available pass, linear scRGB still goes to the conversion as linear input, even for
  // SDR output.
  route.hdr_to_sdr_pass = light == PictureLight::LinearScRgb && !hdr_output && pass_available;
  route.conversion_input = route.hdr_to_sdr_pass ? PictureLight::Srgb : light;
  return route;
}

float pq_encode(float nits) {
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  // NaN compares false both ways and ends at 0.
  const float share = nits > 0.0f ? std::min(nits / 10000.0f, 1.0f) : 0.0f;
  const float y = std::pow(share, m1);
  return std::pow((c1 + c2 * y) / (1.0f + c3 * y), m2);
}

std::array<float, 3> bt709_to_bt2020(float red, float green, float blue) {
  // Each row sums to 1, so equal RGB (white) stays equal after the conversion.
  return {0.6274f * red + 0.3293f * green + 0.0433f * blue,
          0.0691f * red + 0.9195f * green + 0.0114f * blue,
          0.0164f * red + 0.0880f * green + 0.8956f * blue};
}

void scrgb_to_pq_bt2020(std::span<const std::uint8_t> rgba16f, std::uint32_t stride,
                        std::uint32_t left, std::uint32_t top, std::uint32_t width,
                        std::uint32_t height, std::uint16_t full_scale,
                        std::span<std::uint16_t> rgb48) {
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each input pixel is four 16-bit halves (8 bytes) and the stride is in bytes; the output is
    // packed at width * 3 samples per row.
    const std::uint8_t* row =
        rgba16f.data() + static_cast<std::size_t>(top + y) * stride + static_cast<std::size_t>(left) * 8;
    std::uint16_t* out = rgb48.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint16_t half[3];
      // Only the first three halves are copied, so alpha is ignored; memcpy avoids unaligned
      // 16-bit reads.
      std::memcpy(half, row + static_cast<std::size_t>(x) * 8, sizeof half);
      const auto light = bt709_to_bt2020(half_to_float(half[0]), half_to_float(half[1]),
                                         half_to_float(half[2]));
      // scRGB values may be negative or above 1; pq_encode turns light at or below 0 into share 0,
      // and to_code clamps the result.
      for (std::size_t c = 0; c < 3; ++c) out[x * 3 + c] = to_code(pq_encode(light[c] * kScRgbNits), full_scale);
    }
  }
}

}  // namespace kq
