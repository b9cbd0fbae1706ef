// The demonstration session's simulated figures.
#include "session/demo_session.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "capture/capture_names.h"

namespace {

// Names that are not known, such as the empty text or "1080P" (matching is case-sensitive), fall
// back to 2560x1440, the same size as "native".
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
  // Worked example: id 1, tick 1 gives sin(1.17) ≈ 0.9207, and 0.9207 × 0.72 ≈ 0.6629. Id 0, tick
  // 0 gives sin(0) = 0.
  const Case cases[] = {{1, 1, 0.66294043f}, {2, 1, 0.59456520f}, {3, 7, 0.62397336f},
                        {7, 1000, 0.63186465f}, {0, 0, 0.0f}};
  for (const Case& c : cases) {
    // The 2e-4 tolerance covers float against double rounding. A muted channel reads exactly 0
    // whatever the tick.
    EXPECT_NEAR(kq::demo_level(c.id, c.tick, false), c.level, 2e-4) << c.id << " " << c.tick;
    EXPECT_EQ(kq::demo_level(c.id, c.tick, true), 0.0f);
  }
}

TEST(DemoSession, TickFollowsTheFrameRateButNeverSlowerThan30) {
  // Whole milliseconds per frame, truncated: 1000/60 = 16.67 becomes 16, and 1000/120 = 8.33
  // becomes 8. Any rate below 30, 0 included, uses 30 instead, which gives 33.
  EXPECT_EQ(kq::demo_tick(60).count(), 16);
  EXPECT_EQ(kq::demo_tick(30).count(), 33);
  EXPECT_EQ(kq::demo_tick(24).count(), 33);
  EXPECT_EQ(kq::demo_tick(0).count(), 33);
  EXPECT_EQ(kq::demo_tick(120).count(), 8);
}

// A simulated session driven by a fake clock: each sleep moves time by the tick.
struct DemoRun {
  // The fields run() feeds to the session through its callbacks or fills from them.
  kq::DemoSettings settings;
  std::vector<kq::AudioChannelInfo> channels;
  // Every level set, per channel id, in the order set.
  std::map<std::uint16_t, std::vector<float>> levels;
  std::vector<kq::StreamStats> published;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point t{};
  bool privacy = false;

  void run(int ticks) {
    kq::StopFlag stop;
    kq::DemoEnv env;
    env.settings = [this] { return settings; };
    env.channels = [this] { return channels; };
    env.set_level = [this](std::uint16_t id, float level) { levels[id].push_back(level); };
    env.privacy = [this] { return privacy; };
    env.publish_stats = [this](kq::StreamStats s) { published.push_back(std::move(s)); };
    env.now = [this] { return t; };
    // Each sleep is recorded and moves the fake time by its length. The sleep numbered ticks sets
    // the stop flag, so the loop runs exactly ticks times. stop is taken by reference and lives
    // for the whole run_demo_session call.
    env.sleep = [&, this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      t += d;
      if (static_cast<int>(sleeps.size()) == ticks) stop.set();
    };
    kq::run_demo_session(stop, env);
  }
};

// A channel with a fixed name, so only id and muted vary between calls.
kq::AudioChannelInfo channel(std::uint16_t id, bool muted) {
  kq::AudioChannelInfo c;
  c.id = id;
  c.name = "Canal";
  c.muted = muted;
  return c;
}

TEST(DemoSession, SimulatedFiguresAndLevels) {
  DemoRun run;
  run.settings.resolution = "1440p";
  run.settings.fps = 24;
  run.settings.bitrate_mbps = 50;
  run.settings.codec = kq::VideoCodec::hevc;
  run.settings.hdr_passthrough = true;
  run.privacy = true;
  run.channels = {channel(1, false), channel(2, true)};
  run.run(40);

  // 24 fps is shown as configured while the simulator ticks every 33 ms.
  ASSERT_EQ(run.sleeps.size(), 40u);
  for (auto d : run.sleeps) EXPECT_EQ(d.count(), 33);
  // Figures every 0.5 s: on ticks 17 and 33 (16 x 33 ms = 528 ms after the start, then 528 ms
  // more).
  ASSERT_EQ(run.published.size(), 2u);
  const kq::StreamStats& s = run.published[0];
  EXPECT_EQ(s.width, 2560u);
  EXPECT_EQ(s.height, 1440u);
  EXPECT_EQ(s.fps, 24.0f);
  EXPECT_FLOAT_EQ(s.bitrate_mbps, 47.0f);
  // A fixed round-trip figure; no callback in DemoEnv supplies one.
  EXPECT_EQ(s.rtt_ms, 0.8f);
  EXPECT_EQ(s.codec, "H.265 (HEVC)");
  EXPECT_TRUE(s.hdr);
  EXPECT_EQ(s.capture_mode, kq::kMonitorCaptureName);
#ifndef _WIN32
  EXPECT_STREQ(kq::kMonitorCaptureName, "X11");  // what the Linux build captures with
#endif
  EXPECT_TRUE(s.privacy);
  // No target_peer_ip is set here, so the session shows its fixed demo peer name.
  EXPECT_EQ(s.connected_peer, "MacBook Pro (Demo)");

  // One level per tick, then 0 at the end; the muted channel stays silent throughout.
  ASSERT_EQ(run.levels[1].size(), 41u);
  EXPECT_FLOAT_EQ(run.levels[1][0], kq::demo_level(1, 1, false));
  EXPECT_FLOAT_EQ(run.levels[1][39], kq::demo_level(1, 40, false));
  EXPECT_EQ(run.levels[1].back(), 0.0f);
  for (float level : run.levels[2]) EXPECT_EQ(level, 0.0f);
}

TEST(DemoSession, FiguresFollowTheSettings) {
  struct Case {
    kq::VideoCodec codec;
    bool hdr_passthrough;
    bool window_capture;
    const char* peer;
    const char* label;
    bool hdr;
    const char* mode;
    const char* shown_peer;
  };
  // hdr stays false in every case, even with passthrough on for H.264. The earlier test shows HEVC
  // with passthrough reporting hdr. An empty peer shows the demo name.
  const Case cases[] = {
      {kq::VideoCodec::h264, true, true, "192.168.1.20", "H.264 (AVC)", false, kq::kWindowCaptureName,
       "192.168.1.20"},
      {kq::VideoCodec::av1, false, false, "", "AV1", false, kq::kMonitorCaptureName, "MacBook Pro (Demo)"},
      {kq::VideoCodec::hevc, false, false, "", "H.265 (HEVC)", false, kq::kMonitorCaptureName,
       "MacBook Pro (Demo)"},
  };
  for (const Case& c : cases) {
    kq::DemoSettings settings;
    settings.resolution = "1080p";
    settings.fps = 60;
    settings.codec = c.codec;
    settings.hdr_passthrough = c.hdr_passthrough;
    settings.window_capture = c.window_capture;
    settings.target_peer_ip = c.peer;
    kq::StreamStats s = kq::demo_stream_stats(settings, false);
    EXPECT_EQ(s.codec, c.label);
    EXPECT_EQ(s.hdr, c.hdr);
    EXPECT_EQ(s.capture_mode, c.mode);
    EXPECT_EQ(s.connected_peer, c.shown_peer);
    EXPECT_EQ(s.width, 1920u);
    EXPECT_FALSE(s.privacy);
  }
}

// When the flag is already set, the loop never sleeps, but each channel still gets the closing 0.
TEST(DemoSession, AlreadyStoppedSkipsTheLoop) {
  kq::StopFlag stop;
  stop.set();
  int ticks = 0;
  std::vector<float> levels;
  kq::DemoEnv env;
  env.channels = [] { return std::vector<kq::AudioChannelInfo>{channel(4, false)}; };
  env.set_level = [&](std::uint16_t, float level) { levels.push_back(level); };
  env.sleep = [&](std::chrono::milliseconds) { ++ticks; };
  kq::run_demo_session(stop, env);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(levels, std::vector<float>{0.0f});
}

}  // namespace
