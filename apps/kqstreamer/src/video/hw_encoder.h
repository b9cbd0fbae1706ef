// The hardware video encoder of the device.
#pragma once

#include <memory>

#include "kq/result.h"
#include "video/encoder.h"
#include "video/gpu_device.h"

namespace kq {

Result<std::unique_ptr<VideoEncoder>> create_hw_encoder(const std::shared_ptr<GpuDevice>& device,
                                                        const EncoderParams& params);

}  // namespace kq
