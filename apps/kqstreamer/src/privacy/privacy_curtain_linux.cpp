// The curtain on Linux: drawn on the processor into B8G8R8A8 bytes, which the encoder reads like
// a captured picture.
#include "privacy/privacy_curtain.h"

#include <utility>
#include <vector>

#include "privacy/cpu_curtain.h"
#include "privacy/curtain_overlay.h"

namespace kq {
namespace {

class CpuPrivacyCurtain final : public PrivacyCurtain {
 public:
  Status prepare(PictureSize size) {
    if (size.width == 0 || size.height == 0) return Error{"Tamaño de cortina privacidad no válido"};
    if (size == size_ && !overlay_.empty()) return ok_status();
    auto drawn = draw_curtain_overlay(size.width, size.height);
    if (!drawn) return drawn.error();
    overlay_ = std::move(*drawn);
    size_ = size;
    return ok_status();
  }

  Result<Picture> render(PictureSize size, float t) override {
    if (Status ready = prepare(size); !ready) return ready.error();
    // The previous frame's bytes are reused once the encoder has let go of them.
    if (!buffer_ || buffer_.use_count() > 1) buffer_ = std::make_shared<std::vector<std::uint8_t>>();
    renderer_.render(size.width, size.height, t, overlay_, *buffer_);
    Picture picture;
    picture.width = size.width;
    picture.height = size.height;
    picture.format = PixelFormat::Bgra8;
    picture.stride = size.width * 4;
    picture.pixels = buffer_;
    return picture;
  }

 private:
  CpuCurtainRenderer renderer_;
  PictureSize size_;
  std::vector<std::uint8_t> overlay_;
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
};

}  // namespace

Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(
    const std::shared_ptr<GpuDevice>& /*device*/, PictureSize size) {
  auto curtain = std::make_unique<CpuPrivacyCurtain>();
  if (Status ready = curtain->prepare(size); !ready) return ready.error();
  return std::unique_ptr<PrivacyCurtain>(std::move(curtain));
}

}  // namespace kq
