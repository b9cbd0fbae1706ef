/*
 * Creates a BGRA texture bindable as a shader resource, fills it from the bytes, and wraps it with
 * texture_picture. A zero side or too few bytes gives the same error as on Linux, and a failed
 * CreateTexture2D gives its COM error.
 */
#include "capture/picture_upload.h"

#include "capture/gpu_device_win.h"

namespace kq {

Result<Picture> upload_bgra_picture(GpuDevice& device, std::uint32_t width, std::uint32_t height,
                                    std::vector<std::uint8_t> bytes) {
  if (width == 0 || height == 0 || bytes.size() < std::size_t{width} * height * 4) {
    return Error{"Sin textura privacidad"};
  }
  const D3D11_TEXTURE2D_DESC desc = bgra_texture_desc(width, height, D3D11_BIND_SHADER_RESOURCE);
  D3D11_SUBRESOURCE_DATA data{};
  // The bytes only need to live through CreateTexture2D, which copies initial data into the
  // texture.
  data.pSysMem = bytes.data();
  data.SysMemPitch = width * 4;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device.device->CreateTexture2D(&desc, &data, texture.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!texture) return Error{"Sin textura privacidad"};
  return texture_picture(texture.Get());
}

}  // namespace kq
