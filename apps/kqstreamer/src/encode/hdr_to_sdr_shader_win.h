// The HDR-to-SDR pass on the GPU: one full-screen triangle whose pixel shader applies the
// arithmetic of encode/hdr_to_sdr.h to a half-float scRGB texture and writes sRGB into a BGRA8
// target. The shader is compiled at run time with the system's d3dcompiler_47.dll.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq {

// Compiles one entry point of the built-in HLSL source for a target profile ("vs_5_0").
Result<std::vector<std::uint8_t>> compile_hdr_to_sdr_shader(std::string_view entry,
                                                             std::string_view target);

struct HdrToSdrPipeline {
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_shader;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_shader;
  Microsoft::WRL::ComPtr<ID3D11Buffer> constants;  // 16 bytes: SDR white and three zeros
  // The BGRA8 target, made when first needed and kept while the picture size stays.
  Microsoft::WRL::ComPtr<ID3D11Texture2D> target;
  Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target_view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<HdrToSdrPipeline> create_hdr_to_sdr_pipeline(ID3D11Device* device);

}  // namespace kq
