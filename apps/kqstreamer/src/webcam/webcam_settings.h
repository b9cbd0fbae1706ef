// What a webcam stream is made of, read once from the settings when the stream starts: the
// camera asked for, the output size, the frame rate, the bit rate asked of the encoder and the
// codec.
#pragma once

#include <cstdint>
#include <string>

#include "config/settings.h"

namespace kq {

// The receivers' TCP port for the webcam stream.
inline constexpr std::uint16_t kWebcamTcpPort = 47926;

struct WebcamStreamSettings {
  std::string device;  // empty: the first camera
  std::uint32_t width = 1080;
  std::uint32_t height = 608;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_mbps = 6;  // before the encoder's own lower bound
  std::uint8_t codec = 0;          // VideoCodec index
};

// "1920x1080" and "1280x720" give those sizes, any other text 1080 x 608; a rate below 60 gives
// 30 fps, else 60; 12, 8 or 6 Mbps by output width (1920, 1280 and more, smaller).
WebcamStreamSettings webcam_stream_settings(const AppConfig& config);

// The time between two sent pictures: 1,000,000 / max(fps, 15) microseconds (integer
// division), in nanoseconds.
std::int64_t webcam_interval_ns(std::uint32_t fps);

// Drops the pictures that come sooner than the interval (less a 2 ms tolerance) after the last
// one taken; the first picture is always taken.
class WebcamPacer {
 public:
  explicit WebcamPacer(std::int64_t interval_ns) : interval_ns_(interval_ns) {}
  bool take(std::int64_t now_ns);

 private:
  std::int64_t interval_ns_;
  bool started_ = false;
  std::int64_t last_ns_ = 0;
};

}  // namespace kq
