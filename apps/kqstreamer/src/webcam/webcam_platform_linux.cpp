/*
 * Picks a capture device from enumerate_capture_devices with choose_webcam and opens it through
 * open_v4l2_camera at the requested size and rate, while open_webcam_device gives an empty
 * pointer.
 */
#include "webcam/webcam_platform.h"

#include "webcam/v4l2_camera_linux.h"
#include "webcam/webcam_devices.h"

namespace kq {

// The Linux encoder reads pictures from memory and needs no device.
Result<std::shared_ptr<GpuDevice>> open_webcam_device() { return std::shared_ptr<GpuDevice>(); }

Result<OpenedCamera> open_system_camera(const WebcamStreamSettings& settings) {
  const std::vector<CaptureDeviceEntry> entries = enumerate_capture_devices();
  auto chosen = choose_webcam(entries, settings.device);
  if (!chosen) return chosen.error();
  // The chosen index comes from this same `entries` list, which outlives the reference.
  const CaptureDeviceEntry& entry = entries[*chosen];
  auto source = open_v4l2_camera(entry.link, settings.width, settings.height, settings.fps);
  if (!source) return Error{"Abrir webcam '" + entry.name + "': " + source.error_text()};
  return OpenedCamera{std::move(*source), entry.name};
}

}  // namespace kq
