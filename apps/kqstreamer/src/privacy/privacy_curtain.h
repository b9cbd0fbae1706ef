// The privacy curtain on the capture device: a Direct3D 11 pixel-shader pass on Windows, the
// CPU renderer on Linux; both blend the overlay drawn once per output size.
#pragma once

#include <memory>

#include "kq/result.h"
#include "video/capture.h"
#include "video/gpu_device.h"

namespace kq {

// The curtain for pictures of `size` (a later size re-draws the overlay); an error when it cannot
// be made on this device (the pipeline then shows the framed fallback).
Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(
    const std::shared_ptr<GpuDevice>& device, PictureSize size);

}  // namespace kq
