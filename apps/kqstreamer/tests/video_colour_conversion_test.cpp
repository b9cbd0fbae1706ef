// The sender's own BGRA to 4:2:0 conversion. The judge is the published limited-range BT.709
// YCbCr of the 100 % colour bars (ITU-R BT.709 with 8-bit quantisation), exactly.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "encode/bgra_to_yuv420.h"

namespace kq {
namespace {

struct Bar {
  std::uint8_t r, g, b;
  std::uint8_t y, cb, cr;
};

constexpr std::array<Bar, 8> kBars{{
    {255, 255, 255, 235, 128, 128},  // white
    {255, 255, 0, 219, 16, 138},     // yellow
    {0, 255, 255, 188, 154, 16},     // cyan
    {0, 255, 0, 173, 42, 26},        // green
    {255, 0, 255, 78, 214, 230},     // magenta
    {255, 0, 0, 63, 102, 240},       // red
    {0, 0, 255, 32, 240, 118},       // blue
    {0, 0, 0, 16, 128, 128},         // black
}};

// Vertical bars 2 pixels wide (one chroma sample each); alpha bytes vary and must not matter.
std::vector<std::uint8_t> bars_picture(int width, int height) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bar& bar = kBars[static_cast<std::size_t>(x / 2) % kBars.size()];
      std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = bar.b;
      p[1] = bar.g;
      p[2] = bar.r;
      p[3] = static_cast<std::uint8_t>(x * 37 + y);
    }
  }
  return bgra;
}

TEST(ColourConversion, ColourBarsGiveTheirPublishedValuesInBothLayouts) {
  // 70 wide: vector loops and their remainders; 5 high: an odd last row converted on its own.
  const int width = 70;
  const int height = 5;
  const int chroma_w = width / 2;
  const int chroma_h = (height + 1) / 2;
  const std::vector<std::uint8_t> bgra = bars_picture(width, height);
  for (const bool interleaved : {true, false}) {
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height, 0);
    std::vector<std::uint8_t> u(static_cast<std::size_t>(width) * chroma_h, 0);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(chroma_w) * chroma_h, 0);
    const Yuv420Planes planes{luma.data(), width, u.data(), interleaved ? nullptr : v.data(),
                              interleaved ? width : chroma_w, interleaved};
    // Converted in two bands, the second one first.
    bgra_to_yuv420(bgra.data(), width * 4, width, height, 2, height, planes);
    bgra_to_yuv420(bgra.data(), width * 4, width, height, 0, 2, planes);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Bar& bar = kBars[static_cast<std::size_t>(x / 2) % kBars.size()];
        ASSERT_EQ(luma[static_cast<std::size_t>(y) * width + x], bar.y) << x << "," << y;
      }
    }
    for (int y = 0; y < chroma_h; ++y) {
      for (int x = 0; x < chroma_w; ++x) {
        const Bar& bar = kBars[static_cast<std::size_t>(x) % kBars.size()];
        const std::size_t at = static_cast<std::size_t>(y) * planes.chroma_stride;
        const int cb = interleaved ? u[at + 2 * x] : u[at + x];
        const int cr = interleaved ? u[at + 2 * x + 1] : v[at + x];
        ASSERT_EQ(cb, bar.cb) << "interleaved " << interleaved << " at " << x << "," << y;
        ASSERT_EQ(cr, bar.cr) << "interleaved " << interleaved << " at " << x << "," << y;
      }
    }
  }
}

TEST(ColourConversion, AnOddLastColumnStandsAloneAndNothingPastTheRowIsWritten) {
  // Three pixels: a red pair, then a lone blue column (its chroma is blue's own).
  const std::vector<std::uint8_t> bgra = {0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  std::vector<std::uint8_t> luma(4, 0xEE);
  std::vector<std::uint8_t> uv(6, 0xEE);
  bgra_to_yuv420(bgra.data(), 12, 3, 1, 0, 1, Yuv420Planes{luma.data(), 4, uv.data(), nullptr, 6, true});
  EXPECT_EQ(luma, (std::vector<std::uint8_t>{63, 63, 32, 0xEE}));
  EXPECT_EQ(uv, (std::vector<std::uint8_t>{102, 240, 240, 118, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace kq
