// The sender's colour conversion on the processor: B8G8R8A8 pixels (full-range RGB, alpha
// ignored) to limited-range BT.709 YCbCr 4:2:0, the encoder's 8-bit input. Each chroma sample
// is the mean of its 2 x 2 pixels (an odd last column or row repeats its edge pixel). Rows are
// converted in any order in pairs, so callers may split a picture into bands of even height.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq {

struct Yuv420Planes {
  std::uint8_t* y = nullptr;
  std::ptrdiff_t y_stride = 0;
  // NV12: `u` is the interleaved CbCr plane and `v` is unused; planar: separate Cb and Cr planes.
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::ptrdiff_t chroma_stride = 0;
  bool interleaved = true;
};

// Converts the picture's rows [top, bottom) (top even; bottom even or the picture's height),
// writing those luma rows and chroma rows [top / 2, (bottom + 1) / 2).
void bgra_to_yuv420(const std::uint8_t* bgra, std::ptrdiff_t stride, int width, int height,
                    int top, int bottom, const Yuv420Planes& out);

}  // namespace kq
