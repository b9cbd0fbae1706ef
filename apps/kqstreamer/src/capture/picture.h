// One captured or drawn picture on its way to the encoder. The capture back-ends fill either the
// CPU pixels or the platform picture (a Direct3D 11 texture on Windows, the X server's shared
// memory on Linux); the encoder of the same platform knows which one to read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kq {

enum class PixelFormat : std::uint8_t {
  Bgra8,    // 4 bytes a pixel: blue, green, red, alpha
  Rgba16F,  // 8 bytes a pixel: red, green, blue, alpha half-floats (scRGB, linear)
};

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Bgra8;
  // The picture is to be encoded as HDR (HDR pixels and HDR wanted).
  bool hdr = false;
  // CPU pixels, rows of `stride` bytes, when the back-end keeps the picture in memory.
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  std::uint32_t stride = 0;
  // The platform picture (Windows: an ID3D11Texture2D reference released by the deleter; Linux:
  // the `ShmSegment` the X server read the screen into, B8G8R8X8 rows of `stride` bytes whose
  // fourth byte is padding).
  std::shared_ptr<void> native;
  // Changes whenever the capture writes new pixels into the same storage; 0 when the producer
  // does not tell (the picture is then always taken as new).
  std::uint64_t serial = 0;
  // What changed since an earlier picture of the same producer: every row outside
  // [changed_top, changed_bottom) is the same as in the picture numbered `base_serial`
  // (0: not known, every row may differ).
  std::uint64_t base_serial = 0;
  std::uint32_t changed_top = 0;
  std::uint32_t changed_bottom = 0;

  bool empty() const { return width == 0 || height == 0; }
};

// The fallback privacy picture: an 8-pixel frame of #00D4FF around #080C10, as B8G8R8A8 bytes
// of width x height (rows of width x 4 bytes). A pixel belongs to the frame when its column is
// below 8 or at least width - 8, or its row below 8 or at least height - 8.
std::vector<std::uint8_t> fallback_privacy_pixels(std::uint32_t width, std::uint32_t height);

}  // namespace kq
