/*
 * Decodes half-floats and samples a half-float frame on a 32-pixel grid, counting the finite
 * samples and those brighter than 1.18 × SDR white. hdr_content_seen turns the two counts into a
 * yes or no.
 */
#include "capture/hdr_stats.h"

#include <bit>
#include <cmath>

namespace kq {

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  // Exponent 31 is infinity (mantissa 0) or NaN; the mantissa bits are kept.
  if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // This rebiases the exponent from 15 to 127 (+112). Example: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading one reaches the implicit bit.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    mantissa &= 0x3FFu;
    bits = sign | (exponent << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

namespace {

float read_half(const std::uint8_t* p) {
  // The two bytes are read as little-endian.
  return half_to_float(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The larger of two values where a NaN in the candidate leaves the current value standing.
float max_passing_nan(float current, float candidate) {
  // A NaN candidate compares false and is passed over. A NaN in red stays, and the finite check
  // then drops that sample.
  return candidate > current ? candidate : current;
}

}  // namespace

HdrSampleCount count_hdr_samples(const std::uint8_t* pixels, std::uint32_t width,
                                 std::uint32_t height, std::size_t row_pitch, float sdr_white) {
  HdrSampleCount count;
  if (pixels == nullptr) return count;
  // Example: a white of 2.5 gives a threshold of 2.95.
  const float threshold = 1.18f * sdr_white;
  for (std::uint32_t y = 0; y < height; y += 32) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_pitch;
    for (std::uint32_t x = 0; x < width; x += 32) {
      // Each pixel is 8 bytes; the alpha at px+6 is never read.
      const std::uint8_t* px = row + static_cast<std::size_t>(x) * 8;
      float m = read_half(px);
      m = max_passing_nan(m, read_half(px + 2));
      m = max_passing_nan(m, read_half(px + 4));
      if (!std::isfinite(m)) continue;
      ++count.counted;
      if (m > threshold) ++count.bright;
    }
  }
  return count;
}

bool hdr_content_seen(const HdrSampleCount& count) {
  if (count.counted == 0) return false;
  // Example: 10000 counted samples need at least 15 bright ones.
  return static_cast<double>(count.bright) / static_cast<double>(count.counted) >= 0.0015;
}

}  // namespace kq
