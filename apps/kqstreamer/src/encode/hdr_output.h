// What a picture's light becomes on its way to the encoder. SDR output runs a half-float
// (scRGB) picture through the HDR-to-SDR pass first; HDR output (HEVC with HDR) takes the
// picture's light as it is and encodes it with BT.2020 primaries and the SMPTE ST 2084 (PQ)
// curve, so highlights above SDR white keep their brightness instead of being tone-mapped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kq {

// The light a picture carries, as the encoder's colour conversion takes it in.
enum class PictureLight : std::uint8_t {
  Srgb,        // gamma-encoded sRGB, BT.709 primaries (8-bit pictures, the pass's result)
  LinearScRgb,  // linear scRGB, BT.709 primaries, 1.0 = 80 nits (half-float pictures)
  PqBt2020,    // PQ-encoded BT.2020 (10-bit HDR pictures)
};

struct PictureRoute {
  bool hdr_to_sdr_pass = false;  // the picture goes through the HDR-to-SDR pass first
  PictureLight conversion_input = PictureLight::Srgb;
};

// The route of a picture with `light` into an encoder with (`hdr_output`) or without HDR
// output. The pass runs only for a half-float picture, only for SDR output and only when the
// encoder has it (`pass_available`); without it the conversion takes the linear light as it is.
PictureRoute picture_route(PictureLight light, bool hdr_output, bool pass_available);

// SMPTE ST 2084 of a luminance in nits, as a value 0..1 (clipped at 0 and 10,000 nits).
float pq_encode(float nits);

// Linear light from BT.709 to BT.2020 primaries.
std::array<float, 3> bt709_to_bt2020(float red, float green, float blue);

// A region of an RGBA half-float scRGB picture (rows `stride` bytes apart) into 16-bit
// BT.2020 PQ red, green, blue (rows of width x 3 values, PQ 1.0 = `full_scale`): each pixel's
// light in BT.2020 primaries, negative light (outside BT.2020) taken as 0, then PQ of 80 nits
// per unit.
void scrgb_to_pq_bt2020(std::span<const std::uint8_t> rgba16f, std::uint32_t stride,
                        std::uint32_t left, std::uint32_t top, std::uint32_t width,
                        std::uint32_t height, std::uint16_t full_scale,
                        std::span<std::uint16_t> rgb48);

}  // namespace kq
