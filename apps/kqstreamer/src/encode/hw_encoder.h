// The video encoder of the device: the graphics card's own encoder through Media Foundation on
// Windows, FFmpeg's software encoders on Linux. Each converts the picture (HDR-to-SDR pass,
// centre crop or letterbox, NV12 or 10-bit 4:2:0) before encoding it.
#pragma once

#include <cstdint>
#include <memory>

#include "kq/result.h"
#include "encode/encoder.h"
#include "capture/gpu_device.h"

namespace kq {

// Creation fails with a text for the user (for example "No hay codificador por hardware para
// H.265 (HEVC)" when the device has no encoder for the codec).
Result<std::unique_ptr<VideoEncoder>> create_hw_encoder(const std::shared_ptr<GpuDevice>& device,
                                                        const EncoderParams& params);

// Whether this machine has an encoder for the codec; never fails, answers false instead.
bool hw_encoder_available(std::uint8_t codec);

}  // namespace kq
