// The demonstration session (--demo): no capture and nothing sent, only made-up stream figures
// and audio levels, so the page can be shown on a machine without a game or a receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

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

}  // namespace kq
