// SDR white level from the display configuration, and the one-frame HDR content probe.
#include <dxgi1_6.h>
#include <wingdi.h>

#include <algorithm>
#include <vector>

#include "kq/ascii.h"
#include "capture/gpu_device_win.h"
#include "capture/hdr_display.h"
#include "capture/hdr_stats.h"
#include "base/wide_text.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// This value is returned whenever the display or its level cannot be found.
constexpr float kUnknownSdrWhite = 3.0f;

}  // namespace

float sdr_white_level(std::string_view gdi_name) {
  UINT32 path_count = 0;
  UINT32 mode_count = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) !=
          ERROR_SUCCESS ||
      path_count == 0) {
    return kUnknownSdrWhite;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count,
                         modes.data(), nullptr) != ERROR_SUCCESS) {
    return kUnknownSdrWhite;
  }
  // QueryDisplayConfig writes back how many paths it filled, which can be fewer than were asked
  // for.
  paths.resize(path_count);
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    // The source's GDI name is read for each path and matched to gdi_name; the white level is then
    // read from that same path's target.
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    // A path whose name cannot be read is skipped, not treated as failure.
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    const std::string name = wide_to_trimmed_string(
        reinterpret_cast<const char16_t*>(source.viewGdiDeviceName),
        std::size(source.viewGdiDeviceName));
    if (!ascii_iequals(name, gdi_name)) continue;
    DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
    white.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
    white.header.size = sizeof white;
    white.header.adapterId = path.targetInfo.adapterId;
    white.header.id = path.targetInfo.id;
    // A level of 0 is skipped, and the search goes on with the next path.
    if (DisplayConfigGetDeviceInfo(&white.header) == ERROR_SUCCESS && white.SDRWhiteLevel != 0) {
      // The level is divided by 1000 to give scRGB units. Example: 2500 gives 2.5, and anything
      // below 1000 is raised to 1.0.
      return std::max(static_cast<float>(white.SDRWhiteLevel) / 1000.0f, 1.0f);
    }
  }
  return kUnknownSdrWhite;
}

bool probe_hdr_content(GpuDevice& device, std::uint64_t monitor_index) {
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  if (FAILED(device.device.As(&dxgi)) || FAILED(dxgi->GetAdapter(adapter.GetAddressOf())) ||
      !adapter) {
    return false;
  }
  ComPtr<IDXGIOutput> output;
  // An index beyond 32 bits, or one with no output, falls back to output 0.
  if (monitor_index > 0xFFFFFFFFu ||
      FAILED(adapter->EnumOutputs(static_cast<UINT>(monitor_index), output.GetAddressOf())) ||
      !output) {
    output.Reset();
    if (FAILED(adapter->EnumOutputs(0, output.GetAddressOf())) || !output) return false;
  }
  ComPtr<IDXGIOutput6> output6;
  DXGI_OUTPUT_DESC1 desc1{};
  // Only an output in the ST 2084 / BT.2020 colour space is probed; any other output returns false
  // before duplicating.
  if (FAILED(output.As(&output6)) || FAILED(output6->GetDesc1(&desc1)) ||
      desc1.ColorSpace != DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020) {
    return false;
  }
  DXGI_OUTPUT_DESC desc{};
  std::string name;
  if (SUCCEEDED(output->GetDesc(&desc))) {
    name = wide_to_trimmed_string(reinterpret_cast<const char16_t*>(desc.DeviceName),
                                  std::size(desc.DeviceName));
  }
  // The white level sets the brightness threshold that count_hdr_samples compares against.
  const float white = sdr_white_level(name);

  ComPtr<IDXGIOutput5> output5;
  ComPtr<IDXGIOutputDuplication> duplication;
  // Duplication is asked for half-float frames, so values above SDR white are not clipped.
  const DXGI_FORMAT formats[] = {DXGI_FORMAT_R16G16B16A16_FLOAT};
  if (FAILED(output.As(&output5)) ||
      FAILED(output5->DuplicateOutput1(device.device.Get(), 0, 1, formats,
                                       duplication.GetAddressOf())) ||
      !duplication) {
    return false;
  }
  ComPtr<IDXGIResource> resource;
  DXGI_OUTDUPL_FRAME_INFO info{};
  bool acquired = false;
  // There are up to five waits of 80 ms each, about 400 ms at most, before giving up.
  for (int attempt = 0; attempt < 5 && !acquired; ++attempt) {
    resource.Reset();
    acquired = SUCCEEDED(duplication->AcquireNextFrame(80, &info, resource.GetAddressOf()));
  }
  // No frame was acquired, so there is nothing to release.
  if (!acquired) return false;

  bool seen = false;
  ComPtr<ID3D11Texture2D> frame;
  D3D11_TEXTURE2D_DESC frame_desc{};
  if (resource && SUCCEEDED(resource.As(&frame)) && frame) {
    frame->GetDesc(&frame_desc);
    if (frame_desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT && frame_desc.Width != 0 &&
        frame_desc.Height != 0) {
      D3D11_TEXTURE2D_DESC staging_desc{};
      staging_desc.Width = frame_desc.Width;
      staging_desc.Height = frame_desc.Height;
      staging_desc.MipLevels = 1;
      staging_desc.ArraySize = 1;
      staging_desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
      staging_desc.SampleDesc.Count = 1;
      staging_desc.Usage = D3D11_USAGE_STAGING;
      staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      // The duplicated frame is not CPU-readable, so it is copied into a staging texture that can
      // be mapped.
      ComPtr<ID3D11Texture2D> staging;
      if (SUCCEEDED(device.device->CreateTexture2D(&staging_desc, nullptr,
                                                   staging.GetAddressOf())) &&
          staging) {
        device.context->CopyResource(staging.Get(), frame.Get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (SUCCEEDED(device.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
          // Rows are stepped by mapped.RowPitch, which can be larger than Width × 8.
          const HdrSampleCount count =
              count_hdr_samples(static_cast<const std::uint8_t*>(mapped.pData), frame_desc.Width,
                                frame_desc.Height, mapped.RowPitch, white);
          device.context->Unmap(staging.Get(), 0);
          seen = hdr_content_seen(count);
        }
      }
    }
  }
  // The texture references are dropped before ReleaseFrame hands the frame back to the
  // duplication.
  frame.Reset();
  resource.Reset();
  duplication->ReleaseFrame();
  return seen;
}

}  // namespace kq
