// Where the two planes of a decoded NV12 or P010 picture lie in a decoder's output buffer, and
// how large that buffer must be. Everything is computed in 64 bits against fixed caps, so a
// huge picture or a stride the decoder reports wrongly gives "no picture", never a wrapped size.
#pragma once

#include <cstdint>
#include <optional>

namespace kq {

// Largest picture side taken from a decoder; anything larger (or 0) gives no picture.
inline constexpr std::uint32_t kMaxPictureSide = 8192;
// Largest output buffer this side supplies or reads planes from (an 8192 x 8192 P010 picture
// with generous padding fits).
inline constexpr std::uint64_t kMaxOutputBufferBytes = 256ull << 20;

// Rows of the interleaved chroma plane of a 4:2:0 picture: an odd last luma row has its own.
constexpr std::uint32_t chroma_rows(std::uint32_t height) { return height / 2 + height % 2; }

// Bytes per sample: 2 for P010, 1 for NV12.
constexpr std::uint32_t sample_bytes(bool p010) { return p010 ? 2u : 1u; }

struct PlaneLayout {
  std::uint64_t row = 0;            // bytes per row of both planes
  std::uint64_t luma_bytes = 0;     // plane 0: the first luma_bytes of the buffer
  std::uint64_t chroma_offset = 0;  // plane 1: chroma_bytes from here
  std::uint64_t chroma_bytes = 0;
};

// The planes of a width x height picture in a buffer of `length` bytes whose rows are
// max(width x sample, stride) bytes long. The chroma plane follows the decoder's `rows` luma
// rows when the buffer holds them (a 1080-row picture in a 1088-row buffer), else it follows
// the picture's own rows; a buffer shorter than both planes gives nothing.
std::optional<PlaneLayout> output_plane_layout(std::uint32_t width, std::uint32_t height, bool p010,
                                               std::uint32_t stride, std::uint32_t rows,
                                               std::uint64_t length);

// The output buffer size to supply: max(reported, stride x (rows + rows / 2 rounded up)); nothing
// when that exceeds kMaxOutputBufferBytes.
std::optional<std::uint32_t> output_buffer_size(std::uint32_t stride, std::uint32_t rows,
                                                std::uint32_t reported);

}  // namespace kq
