// The size of the encoded picture, from the resolution setting and the captured picture's size.
#pragma once

#include <cstdint>
#include <string_view>

namespace kq {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// "1080p" 1920 x 1080, "1440p" 2560 x 1440, "vert_full" 1080 x 1920, "vert_split" 1080 x 1312;
// anything else keeps the source size, each side rounded down to an even number. A side never
// comes out below 2, so a source of 0 or 1 pixels cannot ask for an encoder of size 0.
PictureSize output_size(std::string_view resolution, std::uint32_t source_width,
                        std::uint32_t source_height);

}  // namespace kq
