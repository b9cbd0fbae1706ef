/*
 * Maps the resolution setting to the encoder's picture size. Named presets give fixed sizes; any
 * other setting keeps the source size with each side made even. For example, a 1367 x 1 source
 * gives 1366 x 2.
 */
#include "capture/output_size.h"

#include <algorithm>

namespace kq {

PictureSize output_size(std::string_view resolution, std::uint32_t source_width,
                        std::uint32_t source_height) {
  if (resolution == "1080p") return {1920, 1080};
  if (resolution == "1440p") return {2560, 1440};
  if (resolution == "vert_full") return {1080, 1920};
  if (resolution == "vert_split") return {1080, 1312};
  // Clearing the low bit rounds down to even; the max then lifts 0 up to 2.
  const auto even = [](std::uint32_t side) { return std::max<std::uint32_t>(side & ~1u, 2); };
  return {even(source_width), even(source_height)};
}

}  // namespace kq
