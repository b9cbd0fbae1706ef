/*
 * Builds the fallback privacy picture pixel by pixel in B, G, R, A order, with full alpha
 * everywhere.
 */
#include "capture/picture.h"

#include <cstddef>

namespace kq {

std::vector<std::uint8_t> fallback_privacy_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Written as y + 8 >= height rather than y >= height - 8, so heights under 8 cannot wrap
    // around. For example, at height 10 rows 2 to 9 are on the bottom edge, so every row belongs
    // to the frame.
    const bool row_edge = y < 8 || y + 8 >= height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool edge = row_edge || x < 8 || x + 8 >= width;
      bytes[i++] = edge ? 0xFF : 0x10;
      bytes[i++] = edge ? 0xD4 : 0x0C;
      bytes[i++] = edge ? 0x00 : 0x08;
      bytes[i++] = 0xFF;
    }
  }
  return bytes;
}

}  // namespace kq
