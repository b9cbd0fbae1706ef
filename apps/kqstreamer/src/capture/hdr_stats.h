// The arithmetic of the HDR content probe: half-float decoding and the count of bright samples
// in one half-float (R16G16B16A16) desktop frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq {

// An IEEE 754 binary16 value as single precision, exactly.
float half_to_float(std::uint16_t half);

struct HdrSampleCount {
  std::uint64_t counted = 0;  // samples whose brightest colour channel is finite
  std::uint64_t bright = 0;   // of those, samples above 1.18 x SDR white
};

// Samples every 32nd pixel of every 32nd row (from row 0, column 0) of a frame of 8-byte pixels
// (red, green, blue, alpha half-floats, little-endian) whose rows start row_pitch bytes apart.
// Brightness is the largest of red, green and blue; NaN in green or blue is passed over, a
// sample whose brightness is not finite is not counted. sdr_white is in scRGB units.
HdrSampleCount count_hdr_samples(const std::uint8_t* pixels, std::uint32_t width,
                                 std::uint32_t height, std::size_t row_pitch, float sdr_white);

// HDR content is seen when at least one sample was counted and at least 0.15 % of the counted
// samples are bright.
bool hdr_content_seen(const HdrSampleCount& count);

}  // namespace kq
