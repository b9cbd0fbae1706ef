// What the pipeline needs of a capture back-end: a monitor (DXGI desktop duplication on
// Windows, the X screen through shared memory on Linux) or one window (Windows.Graphics.Capture,
// or one X window), plus the HDR probe, the encoder and the privacy curtain on the same device.
// VideoPlatform bundles them so that the pipeline can be driven by fakes in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kq/result.h"
#include "encode/encoder.h"
#include "capture/output_size.h"
#include "capture/picture.h"
#include "capture/window_list.h"

namespace kq {

class MonitorCapture {
 public:
  enum class Grab {
    New,        // a new frame was copied into the kept picture
    Unchanged,  // the screen did not change within the short wait
    Failed,     // the capture is lost; the owner waits and reopens it
  };
  virtual ~MonitorCapture() = default;
  // Waits at most a few milliseconds for the next frame and copies it into `kept`, reusing its
  // storage when size and format match. The kept picture's hdr flag is left to the caller.
  virtual Grab grab(Picture& kept) = 0;
  // The monitor's desktop size, each side at least 1.
  virtual PictureSize size() const = 0;
  // SDR white in scRGB units (1.0 = 80 nits).
  virtual float sdr_white() const = 0;
  // HDR was asked for and the monitor is in HDR mode.
  virtual bool hdr() const = 0;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // The captured window went away.
  virtual bool closed() = 0;
  // A copy of the newest frame (the window's client area), made while no new frame can be
  // written into it; false while no frame has arrived yet.
  virtual bool newest_picture(Picture& out) = 0;
};

// The privacy curtain drawn on the device.
class PrivacyCurtain {
 public:
  virtual ~PrivacyCurtain() = default;
  // Draws the curtain at `size` for clock t (seconds since the pipeline started).
  virtual Result<Picture> render(PictureSize size, float t) = 0;
};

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

// The window capture's minimum update interval in 100-ns units: half a frame interval, but not
// below 1/240 s; a frame rate of 0 counts as 1.
std::int64_t window_capture_min_interval_100ns(std::uint32_t fps);

}  // namespace kq
