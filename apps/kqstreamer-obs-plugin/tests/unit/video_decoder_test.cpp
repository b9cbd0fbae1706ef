#include "decode/video_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/picture_layout.h"

namespace kq {
namespace {

// A decoder that only tells which opener made it.
class Marker final : public FrameDecoder {
 public:
  explicit Marker(std::string made_by) : name(std::move(made_by)) {}
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t>, std::uint64_t) override { return std::nullopt; }
  std::string name;
};

TEST(DecoderChoice, OrderOfAttemptsTable) {
  struct Case {
    const char* what;
    std::uint8_t codec;
    bool hdr;
    bool ffmpeg_opens;
    bool mf_opens;
    std::vector<std::string> attempts;
    std::string result;  // the opener that made the decoder, or the error text
  };
  const std::string no_ffmpeg = "FFmpeg sin decodificador funcional para ";
  const Case cases[] = {
      {"SDR HEVC with FFmpeg never touches MF", kCodecHevc, false, true, true, {"ffmpeg 0"}, "ffmpeg"},
      {"SDR HEVC without FFmpeg", kCodecHevc, false, false, true, {"ffmpeg 0", "mf 0"}, "mf"},
      {"SDR HEVC with nothing", kCodecHevc, false, false, false, {"ffmpeg 0", "mf 0", "ffmpeg 0"},
       no_ffmpeg + "H.265 (HEVC)"},
      {"SDR AV1 with nothing", kCodecAv1, false, false, false, {"ffmpeg 0", "mf 0", "ffmpeg 0"}, no_ffmpeg + "AV1"},
      {"SDR AV1 with FFmpeg", kCodecAv1, false, true, true, {"ffmpeg 0"}, "ffmpeg"},
      {"H.264 asks MF first", kCodecH264, false, true, true, {"mf 0"}, "mf"},
      {"H.264 without MF falls back to FFmpeg", kCodecH264, false, true, false, {"mf 0", "ffmpeg 0"}, "ffmpeg"},
      {"H.264 with HDR: no P010", kCodecH264, true, true, false, {"mf 0", "ffmpeg 1"}, "ffmpeg"},
      {"HDR HEVC asks MF for P010", kCodecHevc, true, true, true, {"mf 1"}, "mf"},
      {"HDR HEVC without MF", kCodecHevc, true, true, false, {"mf 1", "ffmpeg 1"}, "ffmpeg"},
      {"HDR AV1: MF without P010", kCodecAv1, true, false, false, {"mf 0", "ffmpeg 1"}, no_ffmpeg + "AV1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> attempts;
    DecoderOpeners openers;
    openers.ffmpeg = [&](std::uint8_t codec, bool hdr) -> DecoderResult {
      attempts.push_back(std::string("ffmpeg ") + (hdr ? "1" : "0"));
      if (!c.ffmpeg_opens) return make_error(no_ffmpeg + codec_display_name(codec));
      return std::unique_ptr<FrameDecoder>(std::make_unique<Marker>("ffmpeg"));
    };
    openers.media_foundation = [&](std::uint8_t codec, std::uint16_t width, std::uint16_t height,
                                   bool p010) -> DecoderResult {
      EXPECT_EQ(width, 1920) << c.what;
      EXPECT_EQ(height, 1080) << c.what;
      attempts.push_back(std::string("mf ") + (p010 ? "1" : "0"));
      if (!c.mf_opens) return make_error("Sin decodificador Media Foundation para " + codec_display_name(codec));
      return std::unique_ptr<FrameDecoder>(std::make_unique<Marker>("mf"));
    };
    DecoderResult made = choose_decoder(c.codec, 1920, 1080, c.hdr, openers);
    EXPECT_EQ(attempts, c.attempts) << c.what;
    const std::string result = made ? static_cast<Marker&>(**made).name : made.error_text();
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST(DecoderChoice, SystemOpenersOnThisBuild) {
  // Media Foundation exists only on Windows; elsewhere its opener names what is missing.
  const DecoderOpeners openers = system_decoder_openers();
#ifndef _WIN32
  const DecoderResult mf = openers.media_foundation(kCodecH264, 640, 360, false);
  ASSERT_FALSE(mf);
  EXPECT_EQ(mf.error_text(), "Sin decodificador Media Foundation para H.264 (AVC)");
#endif
  EXPECT_TRUE(openers.ffmpeg != nullptr);
}

TEST(OutputLayout, PlanesInTheDecodersBufferTable) {
  constexpr std::uint64_t kRow = 1920;
  struct Case {
    const char* what;
    std::uint32_t width, height;
    bool p010;
    std::uint32_t stride, rows;
    std::uint64_t length;
    bool found;
    std::uint64_t row, luma, chroma_offset, chroma;
  };
  const std::uint64_t padded = kRow * 1088 + kRow * 540;
  const std::uint64_t tight = kRow * 1080 + kRow * 540;
  const Case cases[] = {
      {"1088 rows, buffer holds them", 1920, 1080, false, 1920, 1088, padded, true, kRow, kRow * 1080, kRow * 1088,
       kRow * 540},
      {"1088 rows, one byte short", 1920, 1080, false, 1920, 1088, padded - 1, true, kRow, kRow * 1080, kRow * 1080,
       kRow * 540},
      {"exactly the tight planes", 1920, 1080, false, 1920, 1088, tight, true, kRow, kRow * 1080, kRow * 1080,
       kRow * 540},
      {"shorter than both planes", 1920, 1080, false, 1920, 1088, tight - 1, false, 0, 0, 0, 0},
      {"stride below the row is widened", 1920, 1080, false, 100, 1080, tight, true, kRow, kRow * 1080, kRow * 1080,
       kRow * 540},
      {"P010 rows are two bytes a sample", 1920, 1080, true, 0, 1088, 2 * padded, true, 2 * kRow, 2 * kRow * 1080,
       2 * kRow * 1088, 2 * kRow * 540},
      {"padded stride", 1920, 1080, false, 2048, 1080, 2048ull * 1620, true, 2048, 2048ull * 1080, 2048ull * 1080,
       2048ull * 540},
      {"odd height: (height + 1) / 2 chroma rows", 5, 3, false, 5, 3, 25, true, 5, 15, 15, 10},
      {"odd height one byte short", 5, 3, false, 5, 3, 24, false, 0, 0, 0, 0},
      {"rows far past the buffer use the picture's rows", 64, 64, false, 64, 0xFFFFFFFFu, 64 * 96, true, 64, 64 * 64,
       64 * 64, 64 * 32},
      {"65535 x 65535 P010", 65535, 65535, true, 131070, 65535, 0xFFFFFFFFull, false, 0, 0, 0, 0},
      {"8193 wide", 8193, 16, false, 8193, 16, 1ull << 30, false, 0, 0, 0, 0},
      {"zero height", 16, 0, false, 16, 16, 1ull << 20, false, 0, 0, 0, 0},
      {"a stride of 4 GiB", 1920, 1080, false, 0xFFFFFFFFu, 1080, 0xFFFFFFFFull, false, 0, 0, 0, 0},
      {"a stride whose planes pass the cap", 8192, 8192, true, 1u << 20, 8192, 0xFFFFFFFFull, false, 0, 0, 0, 0},
      {"8192 x 8192 P010 fits", 8192, 8192, true, 16384, 8192, 16384ull * 12288, true, 16384, 16384ull * 8192,
       16384ull * 8192, 16384ull * 4096},
  };
  for (const Case& c : cases) {
    const std::optional<PlaneLayout> got = output_plane_layout(c.width, c.height, c.p010, c.stride, c.rows, c.length);
    ASSERT_EQ(got.has_value(), c.found) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->row, c.row) << c.what;
    EXPECT_EQ(got->luma_bytes, c.luma) << c.what;
    EXPECT_EQ(got->chroma_offset, c.chroma_offset) << c.what;
    EXPECT_EQ(got->chroma_bytes, c.chroma) << c.what;
    EXPECT_LE(got->chroma_offset + got->chroma_bytes, c.length) << c.what;
  }
}

TEST(OutputLayout, BufferSizeTable) {
  struct Case {
    std::uint32_t stride, rows, reported;
    std::optional<std::uint32_t> size;
  };
  const Case cases[] = {
      {1920, 1088, 0, 1920u * 1632},
      {1920, 1088, 4'000'000, 4'000'000u},       // the transform's own figure when larger
      {5, 3, 0, 25u},                            // odd rows: the last chroma row counts
      {131070, 65535, 0, std::nullopt},          // 65535 x 65535 P010
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, std::nullopt},
      {16, 16, 0xFFFFFFFFu, std::nullopt},       // a reported size past the cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_buffer_size(c.stride, c.rows, c.reported), c.size) << c.stride << "x" << c.rows;
  }
}

}  // namespace
}  // namespace kq
