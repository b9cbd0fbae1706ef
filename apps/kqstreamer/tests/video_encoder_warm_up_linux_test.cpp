// The HEVC library encoder takes the memory for its pictures before the stream starts: the
// encodes after the first ask the system for no new memory (page faults counted for the whole
// process), so no encode of the stream waits for it on a busy machine.
#if defined(__linux__)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "encode/hw_encoder.h"
#include "video_repeat_test_support.h"

namespace kq {
namespace {

using testing_support::grey_picture;

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(EncoderWarmUp, HevcEncodesAfterTheFirstTakeNoNewMemory) {
  if (!hw_encoder_available(kCodecHevc)) GTEST_SKIP() << "no HEVC encoder in this FFmpeg";
  constexpr std::uint32_t kW = 1280, kH = 720;
  auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, 60, 40, kCodecHevc, false});
  ASSERT_TRUE(encoder.ok()) << encoder.error_text();
  // A new grey each time: every picture goes to the library, none is a repeat.
  std::vector<Picture> pictures;
  for (int i = 0; i < 6; ++i) pictures.push_back(grey_picture(kW, kH, static_cast<std::uint8_t>(30 + 35 * i)));

  auto first = (*encoder)->encode(pictures[0], 0, false, false, 1.0f);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_TRUE(first->key_frame) << "the stream starts with a key frame";
  const long before = minor_faults();
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    auto unit = (*encoder)->encode(pictures[i], static_cast<std::int64_t>(i) * 166'667, false, false, 1.0f);
    ASSERT_TRUE(unit.ok()) << unit.error_text();
    EXPECT_FALSE(unit->bytes.empty()) << "picture " << i;
  }
  // Less than one 4:2:0 picture of new memory over five encodes (x265 takes about eight such
  // pictures' worth at each of its first encodes).
  const long pages = static_cast<long>(kW * kH * 3 / 2 / static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_LT(minor_faults() - before, pages);
}

}  // namespace
}  // namespace kq
#endif  // __linux__
