/*
 * Windows helpers around the Direct3D 11 capture device: HRESULT error texts, a BGRA texture
 * description, and wrapping a texture in a Picture that keeps it alive. create_d3d11_device makes
 * a hardware device with BGRA and video support. It then turns on multithread protection of the
 * context, asks for a lower GPU thread priority and records the adapter's LUID.
 */
#include "capture/gpu_device_win.h"

#include <d3d10.h>
#include <dxgi.h>
#include <mfapi.h>
#include <objbase.h>

#include "kq/os_error.h"
#include "capture/media_foundation_win.h"

namespace kq {

using Microsoft::WRL::ComPtr;

std::string com_error_text(HRESULT hr) {
  // The system message for the code is passed to hresult_text together with the raw value.
  return hresult_text(static_cast<std::uint32_t>(hr), os_error_message(static_cast<int>(hr)));
}

Error com_error(std::string_view prefix, HRESULT hr) {
  if (prefix.empty()) return Error{com_error_text(hr)};
  return make_error(prefix, com_error_text(hr));
}

D3D11_TEXTURE2D_DESC bgra_texture_desc(std::uint32_t width, std::uint32_t height, UINT bind_flags) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = bind_flags;
  return desc;
}

Picture texture_picture(ID3D11Texture2D* texture) {
  Picture picture;
  if (texture == nullptr) return picture;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  picture.width = desc.Width;
  picture.height = desc.Height;
  // Any format other than R16G16B16A16_FLOAT is labelled Bgra8.
  picture.format = desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? PixelFormat::Rgba16F
                                                                  : PixelFormat::Bgra8;
  // The AddRef is balanced by the Release in the deleter, so the caller keeps its own reference
  // while the picture owns another.
  texture->AddRef();
  picture.native = std::shared_ptr<void>(texture, [](void* p) {
    static_cast<ID3D11Texture2D*>(p)->Release();
  });
  return picture;
}

ID3D11Texture2D* picture_texture(const Picture& picture) {
  return static_cast<ID3D11Texture2D*>(picture.native.get());
}

Result<std::shared_ptr<GpuDevice>> create_d3d11_device() {
  // Both may have happened on this thread already; neither failure matters here.
  (void)media_foundation_for_thread();

  auto gpu = std::make_shared<GpuDevice>();
  // Only feature levels 11.1 and 11.0 are accepted; creation fails on hardware that offers
  // neither.
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  HRESULT hr = D3D11CreateDevice(
      nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
      D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
      static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION, gpu->device.GetAddressOf(),
      nullptr, gpu->context.GetAddressOf());
  if (FAILED(hr)) return com_error("D3D11CreateDevice", hr);
  if (!gpu->device) return Error{"Sin dispositivo D3D11"};
  if (!gpu->context) return Error{"Sin contexto D3D11"};

  // The window capture's frame handler uses this context from system threads.
  ComPtr<ID3D10Multithread> multithread;
  // If the context lacks the interface, the device is still returned without protection.
  if (SUCCEEDED(gpu->context.As(&multithread))) multithread->SetMultithreadProtected(TRUE);

  ComPtr<IDXGIDevice> dxgi;
  hr = gpu->device.As(&dxgi);
  if (FAILED(hr)) return com_error({}, hr);
  (void)dxgi->SetGPUThreadPriority(-7);
  ComPtr<IDXGIAdapter> adapter;
  hr = dxgi->GetAdapter(adapter.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  // A success without an adapter is reported as E_POINTER.
  if (!adapter) return com_error({}, E_POINTER);
  DXGI_ADAPTER_DESC desc{};
  hr = adapter->GetDesc(&desc);
  if (FAILED(hr)) return com_error({}, hr);
  // The LUID is kept to tell which adapter the device runs on.
  gpu->adapter_luid = desc.AdapterLuid;
  return gpu;
}

// On this platform the generic entry point is the D3D11 device.
Result<std::shared_ptr<GpuDevice>> create_gpu_device() { return create_d3d11_device(); }

}  // namespace kq
