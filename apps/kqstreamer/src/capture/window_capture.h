// Capture of one top-level window: Windows.Graphics.Capture on Windows (frames arrive on system
// worker threads and are cut to the client area), one X window on Linux.
#pragma once

#include <cstdint>
#include <memory>

#include "kq/result.h"
#include "capture/capture.h"
#include "capture/gpu_device.h"

namespace kq {

Result<std::unique_ptr<WindowCapture>> start_window_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t window, std::uint32_t fps);

}  // namespace kq
