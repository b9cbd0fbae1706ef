/*
 * Maps the application config onto the webcam stream's fixed parameters, and paces pictures to
 * their rate.
 */
#include "webcam/webcam_settings.h"

#include <algorithm>

namespace kq {

WebcamStreamSettings webcam_stream_settings(const AppConfig& config) {
  WebcamStreamSettings s;
  s.device = config.webcam_device;
  if (config.webcam_resolution == "1920x1080") {
    s.width = 1920;
    s.height = 1080;
  } else if (config.webcam_resolution == "1280x720") {
    s.width = 1280;
    s.height = 720;
  } else {
    s.width = 1080;
    s.height = 608;
  }
  s.fps = config.webcam_fps < 60 ? 30 : 60;
  s.bitrate_mbps = s.width >= 1920 ? 12 : (s.width >= 1280 ? 8 : 6);
  s.codec = static_cast<std::uint8_t>(config.codec);
  return s;
}

std::int64_t webcam_interval_ns(std::uint32_t fps) {
  // With 30 fps: 1,000,000 / 30 = 33,333 µs = 33,333,000 ns. Any rate below 15, zero included,
  // counts as 15.
  return std::int64_t{1'000'000 / std::max<std::uint32_t>(fps, 15)} * 1'000;
}

bool WebcamPacer::take(std::int64_t now_ns) {
  // At 33,333,000 ns, a picture 31.4 ms after the last one taken passes and one at 31.3 ms does
  // not. Dropped pictures leave last_ns_ unchanged.
  if (started_ && now_ns - last_ns_ < interval_ns_ - 2'000'000) return false;
  started_ = true;
  last_ns_ = now_ns;
  return true;
}

}  // namespace kq
