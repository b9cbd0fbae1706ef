// A V4L2 camera node read through memory-mapped buffers: Motion-JPEG when the node offers it,
// packed YUYV otherwise, at the size and rate asked (or the nearest the driver gives, which the
// encoder then scales).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kq/result.h"
#include "webcam/camera_source.h"

namespace kq {

Result<std::unique_ptr<CameraSource>> open_v4l2_camera(const std::string& path,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t fps);

}  // namespace kq
