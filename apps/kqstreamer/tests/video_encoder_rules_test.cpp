// The encoder's shared rules: bit rates, key-frame cadence, the key-frame test on Annex-B data,
// where a picture lands in a differently shaped output, and the HDR-to-SDR arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "video/encoder.h"
#include "video/encoder_rules.h"
#include "video/fit_rects.h"
#include "video/hdr_to_sdr.h"

namespace kq {
namespace {

TEST(VideoEncoderRules, BitRatesAreClampedAndThePeakIsAThirdAbove) {
  struct Case {
    std::uint32_t mbps, mean, peak;
  };
  const Case cases[] = {
      {0, 10'000'000, 13'333'333},    {5, 10'000'000, 13'333'333},
      {10, 10'000'000, 13'333'333},   {40, 40'000'000, 53'333'333},
      {150, 150'000'000, 200'000'000}, {200, 150'000'000, 200'000'000},
      {0xFFFFFFFF, 150'000'000, 200'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder_mean_bitrate(c.mbps), c.mean) << c.mbps;
    EXPECT_EQ(encoder_max_bitrate(c.mbps), c.peak) << c.mbps;
  }
  EXPECT_EQ(encoder_rate_control(kCodecH264), RateControl::PeakConstrainedVbr);
  EXPECT_EQ(encoder_rate_control(kCodecHevc), RateControl::Cbr);
  EXPECT_EQ(encoder_rate_control(kCodecAv1), RateControl::Cbr);
}

TEST(VideoEncoderRules, CadenceDurationAndHdrOutput) {
  EXPECT_EQ(encoder_gop_frames(60), 60u);
  EXPECT_EQ(encoder_gop_frames(30), 30u);
  EXPECT_EQ(encoder_gop_frames(0), 1u);
  EXPECT_EQ(encoder_sample_duration_100ns(0), 10'000'000);
  EXPECT_EQ(encoder_sample_duration_100ns(60), 166'666);
  EXPECT_EQ(encoder_sample_duration_100ns(30), 333'333);
  EXPECT_TRUE(encoder_hdr_output(kCodecHevc, true));
  EXPECT_FALSE(encoder_hdr_output(kCodecHevc, false));
  EXPECT_FALSE(encoder_hdr_output(kCodecH264, true));
  EXPECT_FALSE(encoder_hdr_output(kCodecAv1, true));
}

TEST(VideoEncoderRules, KeyFrameTestOnAnnexBData) {
  struct Case {
    std::uint8_t codec;
    std::vector<std::uint8_t> data;
    bool key;
    const char* what;
  };
  const Case cases[] = {
      {kCodecHevc, {0, 0, 0, 1, 0x26, 0x01}, true, "HEVC IDR_W_RADL after a 4-byte start code"},
      {kCodecH264, {0, 0, 1, 0x65, 0x88}, true, "H.264 IDR"},
      {kCodecH264, {0, 0, 1, 0x65}, false, "header byte is the last byte"},
      {kCodecH264, {0, 0, 1, 0x41, 0x9A, 0x00}, false, "H.264 non-IDR slice"},
      {kCodecH264, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
       true, "SPS, PPS, then the IDR slice"},
      {kCodecH264, {0, 0, 1, 0x06, 0x05, 0x65, 0x00}, false,
       "an IDR type byte inside a NAL payload is not a header"},
      {kCodecHevc, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x2A, 0x01, 0x00}, true,
       "VPS then CRA (type 21)"},
      {kCodecHevc, {0, 0, 1, 0x20, 0x01, 0x00}, true, "BLA_W_LP (type 16)"},
      {kCodecHevc, {0, 0, 1, 0x02, 0x01, 0x00}, false, "TRAIL_R (type 1)"},
      {kCodecHevc, {0, 0, 1, 0x2C, 0x01, 0x00}, false, "reserved type 22"},
      {kCodecHevc, {0, 0, 1, 0x26}, false, "header byte last"},
      {kCodecAv1, {0, 0, 1, 0x65, 0x88, 0x12, 0x00, 0x0A}, false, "AV1 never"},
      {kCodecH264, {}, false, "empty"},
      {kCodecH264, {0, 1, 0x65, 0x88, 0x00}, false, "two-byte prefix is no start code"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_keyframe(c.codec, c.data), c.key) << c.what;
}

TEST(VideoEncoderRules, EncoderChoicePrefersTheDevicesAdapterThenNvidia) {
  constexpr std::uint64_t kOwn = 0x0000000100000A2Bull;
  constexpr std::uint64_t kOther = 0x0000000200000001ull;
  struct Case {
    std::vector<EncoderChoice> choices;
    std::vector<std::size_t> order;
    const char* what;
  };
  const Case cases[] = {
      {{{"Intel Quick Sync", true, kOther}}, {0}, "the only encoder, on another adapter, is used"},
      {{{"AMD AMF", true, kOwn}, {"NVIDIA NVENC", true, kOwn}}, {1, 0},
       "same adapter: the NVIDIA-named one first"},
      {{{"AMD AMF", true, kOwn}, {"nViDiA HEVC Encoder MFT", true, kOwn}}, {1, 0},
       "NVIDIA in any letter case"},
      {{{"NVIDIA NVENC", true, kOther}, {"Intel Quick Sync", true, kOwn}}, {1, 0},
       "own adapter beats NVIDIA elsewhere"},
      {{{"NVIDIA NVENC", false, kOwn}, {"Intel Quick Sync", true, kOwn}}, {1, 0},
       "an encoder that names no adapter is not on the device's"},
      {{{"", true, kOther}, {"A", true, kOther}, {"B", true, kOther}}, {0, 1, 2},
       "otherwise enumeration order"},
      {{}, {}, "nothing found"},
  };
  for (const Case& c : cases) EXPECT_EQ(order_encoder_choices(c.choices, kOwn), c.order) << c.what;
}

TEST(VideoEncoderRules, CropAndLetterboxRectangles) {
  struct Case {
    std::uint32_t pw, ph, ow, oh;
    bool letterbox;
    PixelRect source, destination;
  };
  const Case cases[] = {
      // Landscape monitor into a portrait output.
      {1920, 1080, 1080, 1920, false, {656, 0, 1263, 1080}, {0, 0, 1080, 1920}},
      {1920, 1080, 1080, 1920, true, {0, 0, 1920, 1080}, {0, 656, 1080, 1263}},
      // Ultrawide into 16:9.
      {3440, 1440, 1920, 1080, false, {440, 0, 3000, 1440}, {0, 0, 1920, 1080}},
      {3440, 1440, 1920, 1080, true, {0, 0, 3440, 1440}, {0, 138, 1920, 941}},
      // A narrower source is stretched, with or without bars asked for.
      {1920, 1200, 1920, 1080, false, {0, 0, 1920, 1200}, {0, 0, 1920, 1080}},
      {1920, 1200, 1920, 1080, true, {0, 0, 1920, 1200}, {0, 0, 1920, 1080}},
      {1080, 1920, 1920, 1080, true, {0, 0, 1080, 1920}, {0, 0, 1920, 1080}},
      // Same shape: scaled whole.
      {2560, 1440, 1920, 1080, false, {0, 0, 2560, 1440}, {0, 0, 1920, 1080}},
      {2560, 1440, 1920, 1080, true, {0, 0, 2560, 1440}, {0, 0, 1920, 1080}},
      // Wider by no more than 0.05: no crop.
      {1928, 1080, 1920, 1080, false, {0, 0, 1928, 1080}, {0, 0, 1920, 1080}},
      // Vertical split output.
      {1920, 1080, 1080, 1312, false, {515, 0, 1404, 1080}, {0, 0, 1080, 1312}},
      // A zero-height picture counts its height as 1 for the aspect.
      {1920, 0, 1920, 1080, false, {960, 0, 960, 0}, {0, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    const FitRects r = fit_rects(c.pw, c.ph, c.ow, c.oh, c.letterbox);
    EXPECT_EQ(r.source, c.source) << c.pw << "x" << c.ph << " -> " << c.ow << "x" << c.oh
                                  << (c.letterbox ? " bars" : " crop");
    EXPECT_EQ(r.destination, c.destination)
        << c.pw << "x" << c.ph << " -> " << c.ow << "x" << c.oh
        << (c.letterbox ? " bars" : " crop");
  }
}

TEST(VideoEncoderRules, FloatToIntegerSaturates) {
  EXPECT_EQ(saturating_trunc(607.9f), 607);
  EXPECT_EQ(saturating_trunc(-3.7f), -3);
  EXPECT_EQ(saturating_trunc(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_trunc(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_trunc(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_trunc(-std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int32_t>::min());
}

TEST(VideoHdrToSdr, ArithmeticTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float r, g, b, white;
    float er, eg, eb;
    const char* what;
  };
  // Expected values are the sRGB curve evaluated independently (double precision).
  const Case cases[] = {
      {0.5f, 0.25f, 0.0f, 1.0f, 0.735357f, 0.537099f, 0.0f, "SDR passes 1:1"},
      {5.0f, 2.5f, 0.0f, 2.5f, 1.0f, 0.880825f, 0.0f, "m = 2, k = 1.5, highlight clipped"},
      {1.5f, 0.75f, 0.0f, 1.0f, 1.0f, 0.836007f, 0.0f, "m = 1.5, k = 4/3"},
      {3.0f, 3.0f, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f, "bright white clips to white"},
      {0.5f, 0.25f, 0.0f, 0.0f, 0.735357f, 0.537099f, 0.0f, "white 0 counts as 1"},
      {0.5f, 0.25f, 0.0f, 0.5f, 0.735357f, 0.537099f, 0.0f, "white below 1 counts as 1"},
      {0.5f, 0.25f, 0.0f, nan, 0.735357f, 0.537099f, 0.0f, "white NaN counts as 1"},
      {-1.0f, 0.5f, -0.2f, 1.0f, 0.0f, 0.735357f, 0.0f, "negatives become 0"},
      {nan, 0.1f, 0.001f, 1.0f, 0.0f, 0.349190f, 0.01292f, "NaN becomes 0; linear toe"},
      {0.25f, 0.125f, 0.0f, 0.5f, 0.537099f, 0.388573f, 0.0f,
       "white 0.5 leaves values as they are"},
  };
  for (const Case& c : cases) {
    const auto out = hdr_to_sdr(c.r, c.g, c.b, c.white);
    EXPECT_NEAR(out[0], c.er, 2e-5f) << c.what;
    EXPECT_NEAR(out[1], c.eg, 2e-5f) << c.what;
    EXPECT_NEAR(out[2], c.eb, 2e-5f) << c.what;
  }
}

TEST(VideoHdrToSdr, WholePictureToBgraBytes) {
  // One column, two rows 24 bytes apart: (1.25, 0.625, 0, 1) and (5, 2.5, 0, 1) as binary16,
  // with SDR white 2.5.
  std::vector<std::uint8_t> in(2 * 24, 0xEE);
  const std::uint16_t row0[4] = {0x3D00, 0x3900, 0x0000, 0x3C00};
  const std::uint16_t row1[4] = {0x4500, 0x4100, 0x0000, 0x3C00};
  std::memcpy(in.data(), row0, 8);
  std::memcpy(in.data() + 24, row1, 8);
  std::vector<std::uint8_t> out(2 * 4, 0);
  hdr_to_sdr_picture(in, 24, 1, 2, 2.5f, out);
  // Row 0: (1.25, 0.625) / 2.5 = (0.5, 0.25) -> sRGB 0.735 and 0.537 -> 188 and 137.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 137);
  EXPECT_EQ(out[2], 188);
  EXPECT_EQ(out[3], 255);
  // Row 1: (1.0, 0.881, 0) -> 255, 225.
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 225);
  EXPECT_EQ(out[6], 255);
  EXPECT_EQ(out[7], 255);
}

}  // namespace
}  // namespace kq
