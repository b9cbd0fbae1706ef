#include "decode/picture_layout.h"

#include <algorithm>

namespace kq {

std::optional<PlaneLayout> output_plane_layout(std::uint32_t width, std::uint32_t height, bool p010,
                                               std::uint32_t stride, std::uint32_t rows,
                                               std::uint64_t length) {
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) return std::nullopt;
  PlaneLayout layout;
  layout.row = std::max<std::uint64_t>(std::uint64_t{width} * sample_bytes(p010), stride);
  if (layout.row > kMaxOutputBufferBytes) return std::nullopt;  // a stride no buffer can hold
  // row <= 2^28 and height <= 2^13: no product below can wrap.
  layout.luma_bytes = layout.row * height;
  layout.chroma_bytes = layout.row * chroma_rows(height);
  const std::uint64_t tight = layout.luma_bytes + layout.chroma_bytes;
  if (tight > kMaxOutputBufferBytes) return std::nullopt;
  const std::uint64_t padded_rows = std::max(rows, height);
  if (padded_rows <= kMaxOutputBufferBytes / layout.row) {
    const std::uint64_t padded = layout.row * padded_rows;
    if (length >= padded + layout.chroma_bytes) {
      layout.chroma_offset = padded;
      return layout;
    }
  }
  if (length >= tight) {
    layout.chroma_offset = layout.luma_bytes;
    return layout;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> output_buffer_size(std::uint32_t stride, std::uint32_t rows,
                                                std::uint32_t reported) {
  const std::uint64_t needed = std::uint64_t{stride} * (std::uint64_t{rows} + chroma_rows(rows));
  const std::uint64_t size = std::max<std::uint64_t>(needed, reported);
  if (size > kMaxOutputBufferBytes) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

}  // namespace kq
