#include "encode/hdr_to_sdr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/hdr_stats.h"

namespace kq {
namespace {

float at_least(float value, float floor) { return value > floor ? value : floor; }

std::uint8_t to_unorm8(float value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

float srgb_encode(float linear) {
  if (linear < 0.0031308f) return 12.92f * linear;
  return 1.055f * std::pow(at_least(linear, 0.00001f), 1.0f / 2.4f) - 0.055f;
}

std::array<float, 3> hdr_to_sdr(float red, float green, float blue, float sdr_white) {
  const float white = at_least(sdr_white, 1.0f);
  std::array<float, 3> c{at_least(red, 0.0f) / white, at_least(green, 0.0f) / white,
                         at_least(blue, 0.0f) / white};
  const float m = std::max({c[0], c[1], c[2]});
  if (m > 1.0f) {
    const float over = m - 1.0f;
    const float k = 1.0f + over / (1.0f + over);
    const float scale = std::clamp(k / m, 0.0f, 1.0f);
    for (float& v : c) v *= scale;
  }
  for (float& v : c) v = srgb_encode(std::clamp(v, 0.0f, 1.0f));
  return c;
}

void hdr_to_sdr_picture(std::span<const std::uint8_t> rgba16f, std::uint32_t stride,
                        std::uint32_t width, std::uint32_t height, float sdr_white,
                        std::span<std::uint8_t> bgra8) {
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba16f.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = bgra8.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint16_t half[3];
      std::memcpy(half, row + static_cast<std::size_t>(x) * 8, sizeof half);
      const auto rgb = hdr_to_sdr(half_to_float(half[0]), half_to_float(half[1]),
                                  half_to_float(half[2]), sdr_white);
      out[x * 4 + 0] = to_unorm8(rgb[2]);
      out[x * 4 + 1] = to_unorm8(rgb[1]);
      out[x * 4 + 2] = to_unorm8(rgb[0]);
      out[x * 4 + 3] = 0xFF;
    }
  }
}

}  // namespace kq
