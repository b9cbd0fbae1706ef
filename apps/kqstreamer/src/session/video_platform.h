// The capture back-ends, HDR probe, encoder and privacy pictures of this platform on one device,
// as the pipeline's VideoPlatform.
#pragma once

#include <memory>

#include "capture/capture.h"
#include "capture/gpu_device.h"

namespace kq {

std::unique_ptr<VideoPlatform> make_video_platform(std::shared_ptr<GpuDevice> device);

}  // namespace kq
