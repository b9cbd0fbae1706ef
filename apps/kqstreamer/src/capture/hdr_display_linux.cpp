#include "capture/hdr_display.h"

namespace kq {

float sdr_white_level(std::string_view /*gdi_name*/) { return 3.0f; }

bool probe_hdr_content(GpuDevice& /*device*/, std::uint64_t /*monitor_index*/) { return false; }

}  // namespace kq
