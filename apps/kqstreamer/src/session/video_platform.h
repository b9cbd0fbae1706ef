// The capture back-ends, HDR probe, encoder and privacy pictures on one device, bundled as the
// pipeline's VideoPlatform so that the pipeline can be driven by fakes in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/capture.h"
#include "capture/gpu_device.h"
#include "capture/window_list.h"
#include "encode/encoder.h"
#include "kq/result.h"

namespace kq {

class VideoPlatform {
 public:
  virtual ~VideoPlatform() = default;
  virtual Result<std::unique_ptr<MonitorCapture>> open_monitor(std::uint64_t monitor_index,
                                                               bool want_hdr) = 0;
  // Whether the monitor shows HDR content now (false when it cannot tell).
  virtual bool probe_hdr(std::uint64_t monitor_index) = 0;
  virtual std::optional<WindowInfo> find_window(std::string_view exe, std::string_view title) = 0;
  virtual Result<std::unique_ptr<WindowCapture>> open_window(std::uint64_t hwnd,
                                                             std::uint32_t fps) = 0;
  virtual Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderParams& params) = 0;
  // The framed fallback picture shown while privacy is on and the curtain cannot be drawn.
  virtual Result<Picture> create_privacy_fallback(PictureSize size) = 0;
  // The curtain, or the reason it cannot be made on this device.
  virtual Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(PictureSize size) = 0;
};

// The VideoPlatform of this build (Direct3D 11 on Windows, the X server on Linux) on `device`.
std::unique_ptr<VideoPlatform> make_video_platform(std::shared_ptr<GpuDevice> device);

}  // namespace kq
