// The Windows capture device: a Direct3D 11 hardware device with its immediate context and the
// adapter it runs on. Included by the Windows platform files only.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kq/result.h"
#include "capture/gpu_device.h"
#include "capture/picture.h"

namespace kq {

struct GpuDevice {
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
  LUID adapter_luid{};
};

// create_gpu_device with its own name on this platform.
Result<std::shared_ptr<GpuDevice>> create_d3d11_device();

// The system's text for an HRESULT: "<message> (0x8007000E)".
std::string com_error_text(HRESULT hr);

// "prefix: <message> (0x...)", or the text alone for an empty prefix.
Error com_error(std::string_view prefix, HRESULT hr);

// A single-level B8G8R8A8 texture in video memory with the given bind flags.
D3D11_TEXTURE2D_DESC bgra_texture_desc(std::uint32_t width, std::uint32_t height, UINT bind_flags);

// A picture that holds its own reference to the texture.
Picture texture_picture(ID3D11Texture2D* texture);

// The texture a picture holds, or null.
ID3D11Texture2D* picture_texture(const Picture& picture);

}  // namespace kq
