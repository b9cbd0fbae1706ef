// The privacy curtain on the capture device: a Direct3D 11 pixel-shader pass on Windows, the
// CPU renderer on Linux; both blend the overlay drawn once per output size.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kq/result.h"
#include "capture/capture.h"
#include "capture/gpu_device.h"

namespace kq {

// The curtain for pictures of `size` (a later size re-draws the overlay); an error when it cannot
// be made on this device (the pipeline then shows the framed fallback).
Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(
    const std::shared_ptr<GpuDevice>& device, PictureSize size);

#ifdef _WIN32
// Compiles one entry point of the curtain's shader ("VSMain" with "vs_5_0", "PSMain" with
// "ps_5_0") with the system's d3dcompiler_47.dll, loaded at run time.
Result<std::vector<std::uint8_t>> compile_privacy_shader(std::string_view entry,
                                                         std::string_view target);
#endif

}  // namespace kq
