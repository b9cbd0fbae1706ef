// Capture of one monitor: DXGI desktop duplication on Windows (half-float frames when the
// monitor is in HDR mode), the X screen's monitor area through MIT-SHM on Linux (always SDR).
// A monitor index that does not exist captures the first monitor.
#pragma once

#include <cstdint>
#include <memory>

#include "kq/result.h"
#include "capture/capture.h"
#include "capture/gpu_device.h"

namespace kq {

Result<std::unique_ptr<MonitorCapture>> open_monitor_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t monitor_index, bool want_hdr);

}  // namespace kq
