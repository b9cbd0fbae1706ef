// What the pipeline needs of a capture back-end: a monitor (DXGI desktop duplication on
// Windows, the X screen through shared memory on Linux) or one window (Windows.Graphics.Capture,
// or one X window), and of the privacy curtain drawn on the same device. The pipeline's
// VideoPlatform (session/video_platform.h) bundles them with the HDR probe and the encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kq/result.h"
#include "capture/output_size.h"
#include "capture/picture.h"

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

// The window capture's minimum update interval in 100-ns units: half a frame interval, but not
// below 1/240 s; a frame rate of 0 counts as 1.
std::int64_t window_capture_min_interval_100ns(std::uint32_t fps);

}  // namespace kq
