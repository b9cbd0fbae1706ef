// HDR-to-SDR conversion of linear scRGB light (BT.709 primaries, 1.0 = 80 nits): divide by the
// SDR white level, compress softly only what lies above SDR white (hue kept), clip, and encode
// with the sRGB curve. The Windows build runs the same arithmetic as a pixel shader; the Linux
// build runs it here on the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kq {

// One pixel: linear red, green, blue in, sRGB-encoded values 0..1 out. An sdr_white below 1.0
// (or not a number) counts as 1.0; negative and NaN channels count as 0.
std::array<float, 3> hdr_to_sdr(float red, float green, float blue, float sdr_white);

// The sRGB transfer function for one value in 0..1.
float srgb_encode(float linear);

// A whole picture: rows of width RGBA half-floats (`stride` bytes apart) into B8G8R8A8 bytes,
// rows of width x 4, alpha 255. Each value is rounded to the nearest of the 256 levels.
void hdr_to_sdr_picture(std::span<const std::uint8_t> rgba16f, std::uint32_t stride,
                        std::uint32_t width, std::uint32_t height, float sdr_white,
                        std::span<std::uint8_t> bgra8);

}  // namespace kq
