// The Linux picture converter. A picture of the output's size is converted by the sender's own
// code in bands side by side; one that only needs its width scaled goes through libswscale in
// bands. libswscale converting the whole picture in one piece is the judge of both.
#ifndef _WIN32

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encode/hdr_output.h"
#include "encode/picture_converter_linux.h"

namespace kq {
namespace {

struct Planes {
  std::vector<std::uint8_t> bytes;
  std::uint8_t* data[4] = {};
  int strides[4] = {};
};

Planes planes_for(AVPixelFormat format, int width, int height) {
  Planes p;
  const int size = av_image_get_buffer_size(format, width, height, 1);
  p.bytes.assign(static_cast<std::size_t>(size), 0xAB);
  av_image_fill_arrays(p.data, p.strides, p.bytes.data(), format, width, height, 1);
  return p;
}

// The same conversion by one scaler over the whole picture.
Planes one_piece(const Picture& picture, AVPixelFormat format, int width, int height,
                 int flags = SWS_BILINEAR) {
  Planes p = planes_for(format, width, height);
  SwsContext* sws = sws_getContext(static_cast<int>(picture.width), static_cast<int>(picture.height),
                                   AV_PIX_FMT_BGRA, width, height, format, flags, nullptr,
                                   nullptr, nullptr);
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* const in[4] = {picture.pixels->data(), nullptr, nullptr, nullptr};
  const int in_strides[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  sws_scale(sws, in, in_strides, 0, static_cast<int>(picture.height), p.data, p.strides);
  sws_freeContext(sws);
  return p;
}

// A picture of bytes in memory (B8G8R8A8 unless told).
Picture bgra_picture(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                     PixelFormat format = PixelFormat::Bgra8) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.format = format;
  picture.stride = width * (format == PixelFormat::Rgba16F ? 8 : 4);
  picture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return picture;
}

Picture noisy_picture(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  // Gradients with noise and sharp horizontal edges, so that any row taken from the wrong
  // neighbour shows in the chroma.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      px[0] = static_cast<std::uint8_t>(x * 3 + random() % 16);
      px[1] = static_cast<std::uint8_t>((y % 7 == 0 ? 200 : 20) + random() % 32);
      px[2] = static_cast<std::uint8_t>(y * 5 + x + random() % 8);
      px[3] = 0xFF;
    }
  }
  return bgra_picture(width, height, std::move(bytes));
}

TEST(PictureConverterLinux, ScaledBandsGiveTheBytesOfOnePieceConversion) {
  struct Case {
    std::uint32_t src_w, src_h;
    int out_w, out_h;
    ConvertedFormat format;
  } const cases[] = {
      {1800, 1080, 1920, 1080, ConvertedFormat::Nv12},
      {600, 360, 640, 360, ConvertedFormat::Yuv420p},
      {600, 362, 640, 362, ConvertedFormat::Nv12},  // bands of unequal height
      {600, 14, 642, 14, ConvertedFormat::Nv12},    // bands thinner than their context rows
  };
  PictureConverter converter;
  unsigned seed = 1;
  for (const Case& c : cases) {
    const Picture picture = noisy_picture(c.src_w, c.src_h, seed++);
    const AVPixelFormat format = converted_av_format(c.format);
    Planes got = planes_for(format, c.out_w, c.out_h);
    const ConvertTarget target{c.format, static_cast<std::uint32_t>(c.out_w),
                               static_cast<std::uint32_t>(c.out_h), got.data, got.strides};
    ASSERT_TRUE(converter.convert(picture, target, false, 1.0f));
    EXPECT_EQ(got.bytes, one_piece(picture, format, c.out_w, c.out_h).bytes) << c.src_w << "x" << c.src_h;
  }
}

// Random colours in 2 x 2 blocks: libswscale's area filter then sees one colour per chroma
// sample, like the own conversion, so the two must agree to rounding wherever a band ends. (At
// odd sizes libswscale's chroma grid drifts from 2:1; the colour-bar test covers odd edges.)
Picture block_picture(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t by = 0; by < height; by += 2) {
    for (std::uint32_t bx = 0; bx < width; bx += 2) {
      const std::uint32_t colour = random();
      for (std::uint32_t y = by; y < std::min(by + 2, height); ++y) {
        for (std::uint32_t x = bx; x < std::min(bx + 2, width); ++x) {
          std::uint8_t* px = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
          px[0] = static_cast<std::uint8_t>(colour);
          px[1] = static_cast<std::uint8_t>(colour >> 8);
          px[2] = static_cast<std::uint8_t>(colour >> 16);
          px[3] = 0;  // the X server leaves the padding byte at 0; it must not matter
        }
      }
    }
  }
  return bgra_picture(width, height, std::move(bytes));
}

TEST(PictureConverterLinux, NativeSizeConversionAgreesWithLibswscale) {
  struct Case {
    std::uint32_t width, height;
    ConvertedFormat format;
  } const cases[] = {
      {1920, 1080, ConvertedFormat::Nv12},
      {1920, 1080, ConvertedFormat::Yuv420p},
      {640, 362, ConvertedFormat::Nv12},     // bands of unequal height
      {642, 14, ConvertedFormat::Yuv420p},   // bands of a few rows
  };
  PictureConverter converter;
  unsigned seed = 11;
  for (const Case& c : cases) {
    const Picture picture = block_picture(c.width, c.height, seed++);
    const AVPixelFormat format = converted_av_format(c.format);
    const int w = static_cast<int>(c.width);
    const int h = static_cast<int>(c.height);
    Planes got = planes_for(format, w, h);
    const ConvertTarget target{c.format, c.width, c.height, got.data, got.strides};
    ASSERT_TRUE(converter.convert(picture, target, false, 1.0f));
    const Planes want = one_piece(picture, format, w, h, SWS_AREA | SWS_ACCURATE_RND);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < got.bytes.size(); ++i) {
      const int diff = std::abs(int{got.bytes[i]} - int{want.bytes[i]});
      if (diff > worst) {
        worst = diff;
        worst_at = i;
      }
    }
    EXPECT_LE(worst, 1) << c.width << "x" << c.height << " byte " << worst_at;
  }
}

// Told which rows changed since a picture it converted before, the converter redoes only those
// (whole row pairs, split among its bands) and the result is that of the whole new picture.
TEST(PictureConverterLinux, ChangedRowsGiveTheWholeConversion) {
  struct Case {
    std::uint32_t top, bottom;
  } const cases[] = {{0, 1080}, {7, 9}, {359, 523}, {1079, 1080}, {0, 3}, {500, 500}};
  const Picture before = noisy_picture(1920, 1080, 3);
  for (const Case& c : cases) {
    PictureConverter converter;
    Planes got = planes_for(AV_PIX_FMT_NV12, 1920, 1080);
    const ConvertTarget target{ConvertedFormat::Nv12, 1920, 1080, got.data, got.strides};
    ASSERT_TRUE(converter.convert(before, target, false, 1.0f));
    // The new picture: the old one with other colours in the changed rows.
    std::vector<std::uint8_t> bytes(*before.pixels);
    for (std::uint32_t y = c.top; y < c.bottom; ++y) {
      for (std::size_t i = y * 1920u * 4; i < (y + 1) * 1920u * 4; ++i) bytes[i] ^= 0x5A;
    }
    Picture after = before;
    after.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    after.serial = 8;
    after.base_serial = 7;
    after.changed_top = c.top;
    after.changed_bottom = c.bottom;
    ASSERT_TRUE(converter.convert(after, target, false, 1.0f, true));
    Planes whole = planes_for(AV_PIX_FMT_NV12, 1920, 1080);
    const ConvertTarget whole_target{ConvertedFormat::Nv12, 1920, 1080, whole.data, whole.strides};
    ASSERT_TRUE(PictureConverter().convert(after, whole_target, false, 1.0f));
    EXPECT_TRUE(got.bytes == whole.bytes) << c.top << ".." << c.bottom;
  }
}

// A uniform half-float scRGB picture.
Picture half_float_picture(std::uint32_t width, std::uint32_t height, float r, float g, float b) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 8);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    for (int c = 0; c < 4; ++c) {
      const _Float16 h = static_cast<_Float16>(c == 0 ? r : c == 1 ? g : c == 2 ? b : 1.0f);
      std::memcpy(bytes.data() + i + c * 2, &h, 2);
    }
  }
  return bgra_picture(width, height, std::move(bytes), PixelFormat::Rgba16F);
}

// HDR output keeps a half-float picture's light: the 10-bit Y, Cb and Cr codes of uniform
// colours, from tests/tools/pq_table.py (ST 2084, BT.2087 and BT.2020 in double precision),
// within one code. The SDR white level plays no part (scRGB light is absolute). The same
// 1000-nit grey to SDR output goes through the HDR-to-SDR pass: studio-range white.
TEST(PictureConverterLinux, HalfFloatPicturesToHdrOutputAreBt2020Pq) {
  struct Case {
    const char* name;
    float r, g, b;
    int y, cb, cr;
  } const cases[] = {
    // Generated by tests/tools/pq_table.py.
    {"black", 0.0f, 0.0f, 0.0f, 64, 512, 512},
    {"10 nits grey", 0.125f, 0.125f, 0.125f, 327, 512, 512},
    {"80 nits grey (scRGB 1.0)", 1.0f, 1.0f, 1.0f, 490, 512, 512},
    {"200 nits grey", 2.5f, 2.5f, 2.5f, 571, 512, 512},
    {"1000 nits grey", 12.5f, 12.5f, 12.5f, 723, 512, 512},
    {"10000 nits grey", 125.0f, 125.0f, 125.0f, 940, 512, 512},
    {"16000 nits, clipped at 10000", 200.0f, 200.0f, 200.0f, 940, 512, 512},
    {"BT.709 red at 80 nits", 1.0f, 0.0f, 0.0f, 325, 448, 598},
    {"1000 nits BT.709 blue", 0.0f, 0.0f, 12.5f, 385, 690, 549},
    {"red outside BT.709 (negative green and blue)", 1.0f, -0.02f, -0.01f, 310, 433, 609},
  };
  PictureConverter converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const float sdr_white : {1.0f, 3.0f}) {
      Planes got = planes_for(AV_PIX_FMT_YUV420P10LE, 16, 16);
      const ConvertTarget target{ConvertedFormat::Yuv420p10, 16, 16, got.data, got.strides};
      ASSERT_TRUE(converter.convert(half_float_picture(16, 16, c.r, c.g, c.b), target, false,
                                    sdr_white));
      const auto code = [&](int plane, int x, int y) {
        std::uint16_t v;
        std::memcpy(&v, got.data[plane] + y * got.strides[plane] + x * 2, 2);
        return static_cast<int>(v);
      };
      EXPECT_NEAR(code(0, 5, 7), c.y, 1);
      EXPECT_NEAR(code(1, 3, 2), c.cb, 1);
      EXPECT_NEAR(code(2, 3, 2), c.cr, 1);
    }
  }

  Planes sdr = planes_for(AV_PIX_FMT_NV12, 16, 16);
  const ConvertTarget sdr_target{ConvertedFormat::Nv12, 16, 16, sdr.data, sdr.strides};
  ASSERT_TRUE(converter.convert(half_float_picture(16, 16, 12.5f, 12.5f, 12.5f), sdr_target,
                                false, 1.0f));
  EXPECT_EQ(sdr.data[0][5 * sdr.strides[0] + 5], 235);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
