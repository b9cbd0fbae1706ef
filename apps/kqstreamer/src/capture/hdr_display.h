// The display's HDR state: its SDR white level and whether it shows HDR content now. Linux
// capture is always SDR: the level is the 3.0 fallback and no HDR content is ever seen.
#pragma once

#include <cstdint>
#include <string_view>

#include "capture/gpu_device.h"

namespace kq {

// The SDR white of the display with this GDI source name (such as \\.\DISPLAY1) in scRGB units
// (1.0 = 80 nits), at least 1.0; 3.0 when it cannot be found.
float sdr_white_level(std::string_view gdi_name);

// Grabs one half-float frame of the monitor in HDR mode and tells whether enough sampled pixels
// are brighter than its SDR white; false whenever it cannot tell.
bool probe_hdr_content(GpuDevice& device, std::uint64_t monitor_index);

}  // namespace kq
