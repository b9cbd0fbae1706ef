/*
 * Wraps the bytes as the picture's CPU pixels by moving them into shared storage, with rows of
 * width x 4 bytes. It fails only when there are fewer than width x height x 4 bytes; a zero side
 * passes this check.
 */
#include "capture/picture_upload.h"

#include <memory>

namespace kq {

Result<Picture> upload_bgra_picture(GpuDevice& /*device*/, std::uint32_t width,
                                    std::uint32_t height, std::vector<std::uint8_t> bytes) {
  if (bytes.size() < static_cast<std::size_t>(width) * height * 4) {
    return Error{"Sin textura privacidad"};
  }
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.format = PixelFormat::Bgra8;
  picture.stride = width * 4;
  picture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return picture;
}

}  // namespace kq
