// A picture made from B8G8R8A8 bytes in memory, in the form the device's encoder reads (a
// texture on Windows, the bytes themselves on Linux).
#pragma once

#include <cstdint>
#include <vector>

#include "kq/result.h"
#include "capture/gpu_device.h"
#include "capture/picture.h"

namespace kq {

Result<Picture> upload_bgra_picture(GpuDevice& device, std::uint32_t width, std::uint32_t height,
                                    std::vector<std::uint8_t> bytes);

}  // namespace kq
