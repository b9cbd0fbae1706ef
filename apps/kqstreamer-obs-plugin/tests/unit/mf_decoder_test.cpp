// The Media Foundation decoder on what the system serves: a real H.264 decoder transform (under
// wine, wine's own) fed a key frame that the ffmpeg tool made, checked against the picture the
// tool decodes it to.
#include "mf_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kq/proto/crypto.h"

namespace kq {
namespace {

// testsrc2 at 128 x 72, one key frame by libx264; 72 rows is not a multiple of the 16-row
// macroblock, so decoders that pad their buffers do so here.
constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
// SHA-256 of the NV12 picture (rows of 128 bytes, 36 chroma rows) that the ffmpeg tool decodes.
constexpr const char* kToolPicture = "c3714c3fd9a871e76e1aa7263bd2896e345b13e597b3b808f05b64779f9ed437";

[[maybe_unused]] std::vector<std::uint8_t> fixture() {
  std::ifstream in(KQ_OBS_TEST_DATA "/key_128x72.h264", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

[[maybe_unused]] std::string tight_nv12_digest(const DecodedPicture& p) {
  Sha256 state = sha256_new();
  for (std::uint32_t r = 0; r < kHeight; ++r) {
    sha256_update(state, std::span<const std::uint8_t>(p.plane0.data() + std::size_t{r} * p.linesize0, kWidth));
  }
  for (std::uint32_t r = 0; r < kHeight / 2; ++r) {
    sha256_update(state, std::span<const std::uint8_t>(p.plane1.data() + std::size_t{r} * p.linesize1, kWidth));
  }
  const Sha256Digest digest = sha256_finalize(std::move(state));
  return to_hex(digest);
}

TEST(MediaFoundationDecoder, FixtureIsWhatTheToolDecodes) {
#ifdef _WIN32
  GTEST_SKIP() << "the ffmpeg tool runs on the Linux build";
#else
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg tool";
  const std::string command = "ffmpeg -hide_banner -loglevel error -f h264 -i '" KQ_OBS_TEST_DATA
                              "/key_128x72.h264' -f rawvideo -pix_fmt nv12 -";
  std::vector<std::uint8_t> picture;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) picture.insert(picture.end(), buffer, buffer + n);
    pclose(pipe);
  }
  ASSERT_EQ(picture.size(), kWidth * kHeight * 3 / 2);
  EXPECT_EQ(to_hex(sha256(picture)), kToolPicture);
#endif
}

TEST(MediaFoundationDecoder, H264KeyFrameGivesTheToolsPicture) {
#ifndef _WIN32
  GTEST_SKIP() << "Media Foundation is a Windows service";
#else
  const std::vector<std::uint8_t> key = fixture();
  ASSERT_FALSE(key.empty());
  DecoderResult made = open_media_foundation_decoder(kCodecH264, kWidth, kHeight, false);
  if (!made) GTEST_SKIP() << "MFTEnumEx / ActivateObject gave no H.264 decoder transform: " << made.error_text();
  FrameDecoder& decoder = **made;
  EXPECT_TRUE(decoder.marks_p010());
  // The same key frame again and again, until a decoder that holds pictures back gives one.
  std::optional<DecodedPicture> picture;
  for (int n = 0; n < 30 && !picture && !decoder.failed(); ++n) picture = decoder.decode(key, 16'667ull * n);
  ASSERT_TRUE(picture) << (decoder.failed() ? "the transform reported an error" : "no picture in 30 frames");
  EXPECT_FALSE(picture->p010);
  EXPECT_EQ(picture->width, kWidth);
  EXPECT_EQ(picture->height, kHeight);
  ASSERT_GE(picture->linesize0, kWidth);
  EXPECT_EQ(picture->linesize1, picture->linesize0);
  ASSERT_EQ(picture->plane0.size(), std::size_t{picture->linesize0} * kHeight);
  ASSERT_EQ(picture->plane1.size(), std::size_t{picture->linesize1} * kHeight / 2);
  EXPECT_EQ(tight_nv12_digest(*picture), kToolPicture);
#endif
}

TEST(MediaFoundationDecoder, WhatIsNotServedFailsWithItsText) {
  // Wherever a transform is missing the opener names the codec; the worker then goes to FFmpeg.
  for (std::uint8_t codec : {kCodecHevc, kCodecAv1}) {
    for (bool p010 : {false, true}) {
      DecoderResult made = open_media_foundation_decoder(codec, 320, 240, p010);
      if (made) continue;  // this system has one
      EXPECT_EQ(made.error_text(), "Sin decodificador Media Foundation para " + codec_display_name(codec));
    }
  }
  // A picture far past what a buffer may hold is refused before any decoding.
  DecoderResult huge = open_media_foundation_decoder(kCodecHevc, 65535, 65535, true);
  EXPECT_FALSE(huge);
}

}  // namespace
}  // namespace kq
