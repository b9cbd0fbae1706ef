/*
 * Fakes a running session for --demo. run_demo_session loops until the stop flag is set: each tick
 * it rereads the settings, sets every audio channel's meter from demo_level, publishes
 * demo_stream_stats about every 500 ms and sleeps demo_tick. The clock and sleep can come from the
 * environment in place of steady_clock and the thread sleep.
 */
#include "session/demo_session.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "capture/capture_names.h"

namespace kq {

PictureSize demo_picture_size(std::string_view resolution) {
  if (resolution == "1080p") return {1920, 1080};
  if (resolution == "vert_full") return {1080, 1920};
  if (resolution == "vert_split") return {1080, 1312};
  return {2560, 1440};
}

float demo_level(std::uint16_t id, std::uint64_t tick, bool muted) {
  if (muted) return 0.0f;
  // E.g. id 2 at tick 10: phase 3.7, |sin| ≈ 0.530, level ≈ 0.382.
  float phase = static_cast<float>(id) + static_cast<float>(tick) * 0.17f;
  return std::fabs(std::sin(phase)) * 0.72f;
}

std::chrono::milliseconds demo_tick(std::uint32_t fps) {
  // E.g. 144 fps gives 6 ms; 20 fps is raised to 30 and gives 33 ms, and 0 cannot divide by zero.
  return std::chrono::milliseconds(1000 / std::max<std::uint32_t>(fps, 30));
}

StreamStats demo_stream_stats(const DemoSettings& settings, bool privacy) {
  PictureSize size = demo_picture_size(settings.resolution);
  StreamStats stats;
  stats.fps = static_cast<float>(settings.fps);
  stats.width = size.width;
  stats.height = size.height;
  // Reported as 94 % of the setting, e.g. 50 Mbps shows 47.
  stats.bitrate_mbps = static_cast<float>(settings.bitrate_mbps) * 0.94f;
  stats.rtt_ms = 0.8f;
  stats.dropped_packets = 0;
  stats.codec = std::string(video_codec_label(settings.codec));
  // HDR shows only with HEVC and passthrough both on.
  stats.hdr = settings.codec == VideoCodec::hevc && settings.hdr_passthrough;
  stats.capture_mode = settings.window_capture ? kWindowCaptureName : kMonitorCaptureName;
  stats.privacy = privacy;
  stats.connected_peer =
      settings.target_peer_ip.empty() ? std::string("MacBook Pro (Demo)") : settings.target_peer_ip;
  return stats;
}

void run_demo_session(const StopFlag& stop, const DemoEnv& env) {
  using Clock = std::chrono::steady_clock;
  auto now = [&env] { return env.now ? env.now() : Clock::now(); };
  Clock::time_point last_stats = now();
  std::uint64_t tick = 0;
  while (!stop.is_set()) {
    // Settings are read each tick, so a change takes effect on the next tick.
    DemoSettings settings = env.settings ? env.settings() : DemoSettings{};
    ++tick;
    if (env.channels && env.set_level) {
      for (const AudioChannelInfo& channel : env.channels()) {
        env.set_level(channel.id, demo_level(channel.id, tick, channel.muted));
      }
    }
    // The first figures appear one interval after start, not at once.
    if (now() - last_stats >= kDemoStatsInterval) {
      bool privacy = env.privacy && env.privacy();
      if (env.publish_stats) env.publish_stats(demo_stream_stats(settings, privacy));
      // Measured after publishing, so the time publish_stats takes is not counted toward the next
      // interval.
      last_stats = now();
    }
    std::chrono::milliseconds pause = demo_tick(settings.fps);
    if (env.sleep) {
      env.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  // The channel list is fetched again, so channels added while running are zeroed too.
  if (env.channels && env.set_level) {
    for (const AudioChannelInfo& channel : env.channels()) env.set_level(channel.id, 0.0f);
  }
}

}  // namespace kq
