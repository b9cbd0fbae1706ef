// What the webcam stream takes from the system: the device its encoder works on and the camera
// chosen by the settings (webcam_platform_win.cpp: Media Foundation and Direct3D 11;
// webcam_platform_linux.cpp: V4L2, and no device, as the Linux encoder needs none).
#pragma once

#include <memory>

#include "kq/result.h"
#include "capture/gpu_device.h"
#include "webcam/camera_source.h"
#include "webcam/webcam_settings.h"

namespace kq {

Result<std::shared_ptr<GpuDevice>> open_webcam_device();

// Opens the camera named by `settings.device` (its link or its name), or the first camera when
// the setting is empty or names none that is connected; asks it for the output size and rate.
Result<OpenedCamera> open_system_camera(const WebcamStreamSettings& settings);

}  // namespace kq
