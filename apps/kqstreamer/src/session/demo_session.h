// The demonstration session (--demo): no capture and nothing sent, only made-up stream figures
// and audio levels, so the page can be shown on a machine without a game or a receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/proto/records.h"
#include "base/stop_flag.h"

namespace kq {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The simulated picture for the `resolution` setting: "1080p" 1920 x 1080, "vert_full"
// 1080 x 1920, "vert_split" 1080 x 1312, anything else 2560 x 1440.
PictureSize demo_picture_size(std::string_view resolution);

// The meter level of channel `id` at tick `tick`: 0 when muted, else |sin(id + tick x 0.17)|
// x 0.72 in single precision.
float demo_level(std::uint16_t id, std::uint64_t tick, bool muted);

// The simulator's tick: 1000 / max(fps, 30) whole milliseconds.
std::chrono::milliseconds demo_tick(std::uint32_t fps);

// How often the simulated figures are renewed.
inline constexpr std::chrono::milliseconds kDemoStatsInterval{500};

// What the simulator reads of the settings.
struct DemoSettings {
  std::string resolution;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_mbps = 0;
  VideoCodec codec = VideoCodec::hevc;
  bool hdr_passthrough = false;
  bool window_capture = false;  // capture_mode wgc
  std::string target_peer_ip;
};

// The made-up figures for these settings and the current privacy flag.
StreamStats demo_stream_stats(const DemoSettings& settings, bool privacy);

// What the simulator touches of the rest of the program.
struct DemoEnv {
  std::function<DemoSettings()> settings;
  std::function<std::vector<AudioChannelInfo>()> channels;
  std::function<void(std::uint16_t, float)> set_level;
  std::function<bool()> privacy;
  std::function<void(StreamStats)> publish_stats;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
  std::function<void(std::chrono::milliseconds)> sleep;        // empty: this thread sleeps
};

// The simulated session: until `stop` is set (tested after each tick), sets every channel's
// level, renews the figures every 0.5 s and sleeps one tick. At the end every channel's level
// returns to 0. It never touches the `streaming` flag.
void run_demo_session(const StopFlag& stop, const DemoEnv& env);

}  // namespace kq
