#include "encode/hdr_to_sdr_shader_win.h"

#include <d3dcommon.h>

#include <cstdio>
#include <string>

#include "capture/gpu_device_win.h"
#include "base/system_library_win.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

constexpr char kShaderSource[] = R"(Texture2D<float4> srcTex : register(t0);
cbuffer Params : register(b0) { float sdrWhite; float3 fill; };
struct VsOut { float4 pos : SV_Position; };
VsOut VSMain(uint id : SV_VertexID) {
  VsOut o;
  float u = (float)((id << 1) & 2);
  float v = (float)(id & 2);
  o.pos = float4(2.0 * u - 1.0, 1.0 - 2.0 * v, 0.0, 1.0);
  return o;
}
float4 PSMain(VsOut i) : SV_Target {
  float3 c = srcTex.Load(int3(int2(i.pos.xy), 0)).rgb;
  c = max(c, 0.0) / max(sdrWhite, 1.0);
  float m = max(c.r, max(c.g, c.b));
  if (m > 1.0) {
    float over = m - 1.0;
    float k = 1.0 + over / (1.0 + over);
    c *= saturate(k / m);
  }
  c = saturate(c);
  float3 low = 12.92 * c;
  float3 high = 1.055 * pow(max(c, 0.00001), 1.0 / 2.4) - 0.055;
  c = (c < 0.0031308) ? low : high;
  return float4(c, 1.0);
}
)";

}  // namespace

Result<std::vector<std::uint8_t>> compile_hdr_to_sdr_shader(std::string_view entry,
                                                             std::string_view target) {
  // Loaded for the process's lifetime; the system keeps one copy however often this runs.
  HMODULE compiler = load_system_library(kShaderCompilerDll);
  if (compiler == nullptr) return Error{"No se pudo cargar d3dcompiler_47.dll"};
  const D3DCompileFn compile = find_d3d_compile(compiler);
  if (compile == nullptr) return Error{"Sin D3DCompile"};

  const std::string entry_text(entry);
  const std::string target_text(target);
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> messages;
  const HRESULT hr = compile(kShaderSource, sizeof kShaderSource - 1, nullptr, nullptr, nullptr,
                             entry_text.c_str(), target_text.c_str(), 0, 0, code.GetAddressOf(),
                             messages.GetAddressOf());
  if (FAILED(hr) || !code) {
    char text[40];
    std::snprintf(text, sizeof text, "D3DCompile falló: 0x%08lx",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    return Error{text};
  }
  const auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  return std::vector<std::uint8_t>(bytes, bytes + code->GetBufferSize());
}

Result<HdrToSdrPipeline> create_hdr_to_sdr_pipeline(ID3D11Device* device) {
  auto vs = compile_hdr_to_sdr_shader("VSMain", "vs_5_0");
  if (!vs) return vs.error();
  auto ps = compile_hdr_to_sdr_shader("PSMain", "ps_5_0");
  if (!ps) return ps.error();
  if (device == nullptr) return Error{"Sin dispositivo D3D11"};

  HdrToSdrPipeline pipeline;
  HRESULT hr = device->CreateVertexShader(vs->data(), vs->size(), nullptr,
                                          pipeline.vertex_shader.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!pipeline.vertex_shader) return Error{"Sin VS"};
  hr = device->CreatePixelShader(ps->data(), ps->size(), nullptr,
                                 pipeline.pixel_shader.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!pipeline.pixel_shader) return Error{"Sin PS"};
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = 16;
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  hr = device->CreateBuffer(&desc, nullptr, pipeline.constants.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!pipeline.constants) return Error{"Sin CB"};
  return pipeline;
}

}  // namespace kq
