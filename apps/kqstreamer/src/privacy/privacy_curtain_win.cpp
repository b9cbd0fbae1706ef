// The curtain on Windows: one full-screen triangle whose pixel shader computes the animated
// background and blends the overlay texture, drawn into a B8G8R8A8 target that the encoder reads
// like a captured picture. The shader is compiled at run time with the system's
// d3dcompiler_47.dll.
#include "privacy/privacy_curtain.h"

#include <windows.h>
#include <d3d11.h>
#include <d3dcommon.h>
#include <wrl/client.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq/core/wide.h"
#include "privacy/curtain_hlsl.h"
#include "privacy/curtain_overlay.h"
#include "capture/gpu_device_win.h"
#include "base/system_library_win.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// The system's text for the last error.
std::string last_error_text() {
  // GetLastError is read first, before any other call can overwrite it.
  const DWORD code = GetLastError();
  return com_error_text(HRESULT_FROM_WIN32(code));
}

// The textures drawn once per output size: the target with its view and the overlay's view.
struct PrivacyOverlay {
  ComPtr<ID3D11Texture2D> target;
  ComPtr<ID3D11RenderTargetView> target_view;
  // The overlay texture itself is held only through this view, which keeps it alive.
  ComPtr<ID3D11ShaderResourceView> overlay_view;
};

Result<PrivacyOverlay> render_privacy_overlay(ID3D11Device* device, std::uint32_t width,
                                              std::uint32_t height) {
  PrivacyOverlay out;
  D3D11_TEXTURE2D_DESC desc =
      bgra_texture_desc(width, height, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  HRESULT hr = device->CreateTexture2D(&desc, nullptr, out.target.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!out.target) return Error{"Sin RT privacidad"};
  hr = device->CreateRenderTargetView(out.target.Get(), nullptr, out.target_view.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!out.target_view) return Error{"Sin RTV privacidad"};

  auto pixels = draw_curtain_overlay(width, height);
  if (!pixels) return pixels.error();
  // An immutable texture can receive its pixels only at creation, hence the initial data; the
  // pitch of width x 4 matches the tightly packed rows that draw_curtain_overlay returns.
  desc.Usage = D3D11_USAGE_IMMUTABLE;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data{};
  data.pSysMem = pixels->data();
  data.SysMemPitch = width * 4;
  ComPtr<ID3D11Texture2D> overlay;
  hr = device->CreateTexture2D(&desc, &data, overlay.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!overlay) return Error{"Sin textura overlay privacidad"};
  hr = device->CreateShaderResourceView(overlay.Get(), nullptr, out.overlay_view.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!out.overlay_view) return Error{"Sin SRV overlay privacidad"};
  return out;
}

class GpuPrivacyCurtain final : public PrivacyCurtain {
 public:
  explicit GpuPrivacyCurtain(std::shared_ptr<GpuDevice> gpu) : gpu_(std::move(gpu)) {}

  Status create(PictureSize size) {
    ID3D11Device* device = gpu_->device.Get();
    if (device == nullptr) return Error{"Sin dispositivo D3D11"};
    // Both entry points are compiled before any device object is made, so a compile error returns
    // with none of them created.
    auto vs = compile_privacy_shader("VSMain", "vs_5_0");
    if (!vs) return vs.error();
    auto ps = compile_privacy_shader("PSMain", "ps_5_0");
    if (!ps) return ps.error();
    HRESULT hr = device->CreateVertexShader(vs->data(), vs->size(), nullptr, vertex_.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!vertex_) return Error{"Sin VS privacidad"};
    hr = device->CreatePixelShader(ps->data(), ps->size(), nullptr, pixel_.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!pixel_) return Error{"Sin PS privacidad"};
    D3D11_BUFFER_DESC cb{};
    // Sixteen bytes hold the shader's Params: timeSec, width, height and padding. A constant
    // buffer's size must be a multiple of 16.
    cb.ByteWidth = 16;
    cb.Usage = D3D11_USAGE_DYNAMIC;
    cb.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    cb.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    hr = device->CreateBuffer(&cb, nullptr, constants_.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!constants_) return Error{"Sin CB privacidad"};
    D3D11_SAMPLER_DESC sd{};
    sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    // Clamp addressing makes the overlay's float of up to 4 pixels sample its edge rows instead of
    // wrapping to the opposite side.
    sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
    sd.MaxLOD = FLT_MAX;
    hr = device->CreateSamplerState(&sd, sampler_.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!sampler_) return Error{"Sin Sampler privacidad"};
    // The first resize draws the overlay and makes the target, so any curtain that is returned has
    // both.
    return resize(size);
  }

  Result<Picture> render(PictureSize size, float t) override {
    if (size.width == 0 || size.height == 0) return Error{"Tamaño de cortina privacidad no válido"};
    // A new size redraws the overlay and the target. If that fails, the old textures and the old
    // size_ stay, so the next call tries again.
    if (size != size_) {
      if (Status redrawn = resize(size); !redrawn) return redrawn.error();
    }
    ID3D11DeviceContext* ctx = gpu_->context.Get();
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // If mapping fails, the buffer keeps the previous frame's values and the pass still runs with
    // them.
    if (SUCCEEDED(ctx->Map(constants_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped))) {
      const float params[4] = {t, static_cast<float>(size.width), static_cast<float>(size.height), 0.0f};
      std::memcpy(mapped.pData, params, sizeof params);
      ctx->Unmap(constants_.Get(), 0);
    }
    D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(size.width),
                            static_cast<float>(size.height), 0.0f, 1.0f};
    ctx->RSSetViewports(1, &viewport);
    ID3D11RenderTargetView* target = overlay_.target_view.Get();
    ctx->OMSetRenderTargets(1, &target, nullptr);
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // No input layout or vertex buffer is needed: VSMain builds the triangle from SV_VertexID, so
    // Draw(3, 0) supplies only the three vertex ids.
    ctx->IASetInputLayout(nullptr);
    ctx->VSSetShader(vertex_.Get(), nullptr, 0);
    ctx->PSSetShader(pixel_.Get(), nullptr, 0);
    ID3D11Buffer* cb = constants_.Get();
    ctx->PSSetConstantBuffers(0, 1, &cb);
    ID3D11ShaderResourceView* view = overlay_.overlay_view.Get();
    ctx->PSSetShaderResources(0, 1, &view);
    ID3D11SamplerState* sampler = sampler_.Get();
    ctx->PSSetSamplers(0, 1, &sampler);
    ctx->Draw(3, 0);
    // Unbinding the overlay and the target after the pass leaves neither texture bound to the
    // pipeline when the target is handed out.
    ID3D11ShaderResourceView* none = nullptr;
    ctx->PSSetShaderResources(0, 1, &none);
    ctx->OMSetRenderTargets(0, nullptr, nullptr);
    return texture_picture(overlay_.target.Get());
  }

 private:
  Status resize(PictureSize size) {
    auto made = render_privacy_overlay(gpu_->device.Get(), size.width, size.height);
    if (!made) return made.error();
    overlay_ = std::move(*made);
    size_ = size;
    return ok_status();
  }

  std::shared_ptr<GpuDevice> gpu_;
  ComPtr<ID3D11VertexShader> vertex_;
  ComPtr<ID3D11PixelShader> pixel_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11SamplerState> sampler_;
  PrivacyOverlay overlay_;
  PictureSize size_;
};

}  // namespace

Result<std::vector<std::uint8_t>> compile_privacy_shader(std::string_view entry,
                                                         std::string_view target) {
  // Loaded on every call and never released; the system keeps one copy.
  HMODULE compiler = load_system_library(kShaderCompilerDll);
  if (compiler == nullptr) return Error{"LoadLibrary d3dcompiler_47.dll: " + last_error_text()};
  const D3DCompileFn compile = find_d3d_compile(compiler);
  if (compile == nullptr) return Error{"Sin D3DCompile en d3dcompiler_47.dll"};
  const std::string entry_text(entry);
  const std::string target_text(target);
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> messages;
  const std::string_view source(kPrivacyCurtainHlsl);
  // The source is compiled without a file name, macros, include handler or flags, for the single
  // entry point and target given.
  const HRESULT hr = compile(source.data(), source.size(), nullptr, nullptr, nullptr,
                             entry_text.c_str(), target_text.c_str(), 0, 0, code.GetAddressOf(),
                             messages.GetAddressOf());
  if (FAILED(hr)) {
    std::string detail;
    // Trailing NULs and newlines are trimmed from the compiler's message before it goes into the
    // error.
    if (messages && messages->GetBufferSize() > 0) {
      detail.assign(static_cast<const char*>(messages->GetBufferPointer()),
                    messages->GetBufferSize());
      while (!detail.empty() && (detail.back() == '\0' || detail.back() == '\n')) detail.pop_back();
    }
    // The compiler's message as text when it is UTF-8, else the HRESULT.
    if (detail.empty() || utf8_lossy(detail) != detail) detail = com_error_text(hr);
    return Error{"HLSL privacidad " + entry_text + ": " + detail};
  }
  // A success with no bytecode still counts as an error, so callers never create a shader from an
  // empty blob.
  if (!code || code->GetBufferSize() == 0) return Error{"Sin bytecode HLSL privacidad"};
  const auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  return std::vector<std::uint8_t>(bytes, bytes + code->GetBufferSize());
}

Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(
    const std::shared_ptr<GpuDevice>& device, PictureSize size) {
  // Device and size are checked here, before anything is compiled; create then reports any shader,
  // buffer, sampler or texture failure.
  if (!device) return Error{"Sin dispositivo D3D11"};
  if (size.width == 0 || size.height == 0) return Error{"Tamaño de cortina privacidad no válido"};
  auto curtain = std::make_unique<GpuPrivacyCurtain>(device);
  if (Status made = curtain->create(size); !made) return made.error();
  return std::unique_ptr<PrivacyCurtain>(std::move(curtain));
}

}  // namespace kq
