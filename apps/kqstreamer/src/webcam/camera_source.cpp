/*
 * Copies BGRA camera rows out of a strided buffer into CameraPicture's packed top-down layout,
 * flipping buffers that hold the bottom row first.
 */
#include "webcam/camera_source.h"

#include <algorithm>
#include <cstring>

namespace kq {

Status pack_camera_rows(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                        std::uint32_t height, std::int64_t stride, CameraPicture& out) {
  if (width == 0 || height == 0) return Error{"cuadro de webcam vacío"};
  const std::uint64_t row = std::uint64_t{width} * 4;
  // Written as -(stride + 1) + 1 so that negating the most negative int64 cannot overflow; for
  // example, -5120 gives 5120.
  const std::uint64_t magnitude = stride < 0 ? static_cast<std::uint64_t>(-(stride + 1)) + 1
                                             : static_cast<std::uint64_t>(stride);
  const std::uint64_t pitch = std::max(magnitude, row);
  if (data == nullptr || pitch > size / height) {
    return Error{"cuadro de webcam incompleto: " + std::to_string(size) + " bytes"};
  }
  out.width = width;
  out.height = height;
  out.bgra.resize(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // With a negative stride, the buffer's first row is the picture's bottom one; for height 3,
    // output row 0 comes from buffer row 2.
    const std::uint32_t source_row = stride < 0 ? height - 1 - y : y;
    std::memcpy(out.bgra.data() + row * y, data + pitch * source_row, row);
  }
  return ok_status();
}

}  // namespace kq
