// The demonstration session's simulated figures.
#include "video/demo_session.h"

#include <gtest/gtest.h>

namespace {

TEST(DemoSession, PictureSizeByResolution) {
  struct Case {
    const char* resolution;
    kq::PictureSize size;
  };
  const Case cases[] = {
      {"1080p", {1920, 1080}},  {"vert_full", {1080, 1920}}, {"vert_split", {1080, 1312}},
      {"1440p", {2560, 1440}},  {"native", {2560, 1440}},    {"", {2560, 1440}},
      {"1080P", {2560, 1440}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kq::demo_picture_size(c.resolution), c.size) << c.resolution;
  }
}

TEST(DemoSession, LevelsFollowTheSineAndMutedChannelsStaySilent) {
  // Reference values from Python: abs(math.sin(id + n * 0.17)) * 0.72.
  struct Case {
    std::uint16_t id;
    std::uint64_t tick;
    float level;
  };
  const Case cases[] = {{1, 1, 0.66294043f}, {2, 1, 0.59456520f}, {3, 7, 0.62397336f},
                        {7, 1000, 0.63186465f}, {0, 0, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_NEAR(kq::demo_level(c.id, c.tick, false), c.level, 2e-4) << c.id << " " << c.tick;
    EXPECT_EQ(kq::demo_level(c.id, c.tick, true), 0.0f);
  }
}

TEST(DemoSession, TickFollowsTheFrameRateButNeverSlowerThan30) {
  EXPECT_EQ(kq::demo_tick(60).count(), 16);
  EXPECT_EQ(kq::demo_tick(30).count(), 33);
  EXPECT_EQ(kq::demo_tick(24).count(), 33);
  EXPECT_EQ(kq::demo_tick(0).count(), 33);
  EXPECT_EQ(kq::demo_tick(120).count(), 8);
}

}  // namespace
