/*
 * Implements VideoPlatform on one GPU device. Each method forwards to the matching monitor,
 * window, HDR probe, encoder or privacy factory and hands it this same device, so captures,
 * encoders and privacy pictures are all made on it. The class keeps no state beyond the device
 * pointer, and make_video_platform() is the only way to create it.
 */
#include "session/video_platform.h"

#include <utility>

#include "privacy/privacy_curtain.h"
#include "capture/hdr_display.h"
#include "encode/hw_encoder.h"
#include "capture/monitor_capture.h"
#include "capture/picture_upload.h"
#include "capture/window_capture.h"

namespace kq {
namespace {

class DeviceVideoPlatform final : public VideoPlatform {
 public:
  explicit DeviceVideoPlatform(std::shared_ptr<GpuDevice> device) : device_(std::move(device)) {}

  Result<std::unique_ptr<MonitorCapture>> open_monitor(std::uint64_t monitor_index,
                                                       bool want_hdr) override {
    return open_monitor_capture(device_, monitor_index, want_hdr);
  }
  bool probe_hdr(std::uint64_t monitor_index) override {
    // Only this method and create_privacy_fallback() dereference the device; the other methods
    // pass on the shared pointer itself.
    return probe_hdr_content(*device_, monitor_index);
  }
  std::optional<WindowInfo> find_window(std::string_view exe, std::string_view title) override {
    return find_target_window(exe, title);
  }
  Result<std::unique_ptr<WindowCapture>> open_window(std::uint64_t hwnd,
                                                     std::uint32_t fps) override {
    return start_window_capture(device_, hwnd, fps);
  }
  Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderParams& params) override {
    return create_hw_encoder(device_, params);
  }
  Result<Picture> create_privacy_fallback(PictureSize size) override {
    // The fallback pixels are generated at exactly the requested size and uploaded as BGRA; a
    // failed upload comes back as this Result's error.
    return upload_bgra_picture(*device_, size.width, size.height,
                               fallback_privacy_pixels(size.width, size.height));
  }
  Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(PictureSize size) override {
    return kq::create_privacy_curtain(device_, size);
  }

 private:
  std::shared_ptr<GpuDevice> device_;
};

}  // namespace

std::unique_ptr<VideoPlatform> make_video_platform(std::shared_ptr<GpuDevice> device) {
  return std::make_unique<DeviceVideoPlatform>(std::move(device));
}

}  // namespace kq
