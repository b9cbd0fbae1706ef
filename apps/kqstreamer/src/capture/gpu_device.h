// The device a capture-and-encode thread works with: a Direct3D 11 hardware device with its
// immediate context on Windows, a connection to the X display (named by DISPLAY) on Linux.
// Its contents are known only to the platform files.
#pragma once

#include <memory>

#include "kq/result.h"

namespace kq {

struct GpuDevice;

Result<std::shared_ptr<GpuDevice>> create_gpu_device();

}  // namespace kq
