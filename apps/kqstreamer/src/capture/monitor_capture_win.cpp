// DXGI desktop duplication of one monitor of the device's adapter. On a monitor in HDR mode the
// duplication asks for half-float frames first, so HDR content arrives unclipped; the encoder's
// conversion then maps it to SDR unless HDR is wanted.
#include <dxgi1_6.h>

#include "capture/gpu_device_win.h"
#include "capture/hdr_display.h"
#include "capture/monitor_capture.h"
#include "base/wide_text.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// Holds one duplication and at most one acquired frame. `frame_held_` is true from a successful
// AcquireNextFrame until the frame is copied, or until the next grab or destruction releases it.
// Size, SDR white and `hdr` are fixed when the capture is opened.
class DesktopDuplication final : public MonitorCapture {
 public:
  DesktopDuplication(std::shared_ptr<GpuDevice> device, ComPtr<IDXGIOutputDuplication> dup,
                     PictureSize size, float sdr_white, bool hdr)
      : device_(std::move(device)), duplication_(std::move(dup)), size_(size),
        sdr_white_(sdr_white), hdr_(hdr) {}

  // A grab that failed after acquiring leaves the frame held, so it is given back here and the
  // duplication is not left with a frame acquired.
  ~DesktopDuplication() override { release_held_frame(); }

  Grab grab(Picture& kept) override {
    // Gives back a frame still held from an earlier grab that returned Failed before acquiring
    // again, since a duplication hands out one frame at a time.
    release_held_frame();
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    // Waits at most 4 ms. A timeout means nothing on the monitor changed in that time, so the grab
    // reports Unchanged and leaves `kept` as it was.
    const HRESULT hr = duplication_->AcquireNextFrame(4, &info, resource.GetAddressOf());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Grab::Unchanged;
    if (FAILED(hr)) return Grab::Failed;
    // Marked held before anything else can fail, so every later return goes through
    // release_held_frame.
    frame_held_ = true;
    ComPtr<ID3D11Texture2D> frame;
    if (!resource || FAILED(resource.As(&frame)) || !frame) return Grab::Failed;
    D3D11_TEXTURE2D_DESC desc{};
    frame->GetDesc(&desc);

    // A kept texture is written into again only when its width, height and format all match the
    // frame. Otherwise a new texture is made, for example after a resolution change or a switch
    // between half-float and BGRA8 frames.
    ID3D11Texture2D* target = picture_texture(kept);
    bool reuse = false;
    if (target != nullptr) {
      D3D11_TEXTURE2D_DESC kept_desc{};
      target->GetDesc(&kept_desc);
      reuse = kept_desc.Width == desc.Width && kept_desc.Height == desc.Height &&
              kept_desc.Format == desc.Format;
    }
    ComPtr<ID3D11Texture2D> fresh;
    if (!reuse) {
      // The copy has the frame's size and format (half-float on an HDR duplication), one mip
      // level, no multisampling and default GPU usage.
      D3D11_TEXTURE2D_DESC copy{};
      copy.Width = desc.Width;
      copy.Height = desc.Height;
      copy.MipLevels = 1;
      copy.ArraySize = 1;
      copy.Format = desc.Format;
      copy.SampleDesc.Count = 1;
      copy.Usage = D3D11_USAGE_DEFAULT;
      copy.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      if (FAILED(device_->device->CreateTexture2D(&copy, nullptr, fresh.GetAddressOf())) || !fresh) {
        return Grab::Failed;
      }
      target = fresh.Get();
    }
    // The copy happens on the GPU. The frame is then released at once so the duplication can
    // produce the next one; only the copy outlives this call.
    device_->context->CopyResource(target, frame.Get());
    release_held_frame();
    // When the texture was reused, `kept` already refers to it and keeps its other fields; only a
    // new texture replaces the whole picture.
    if (!reuse) kept = texture_picture(target);
    return Grab::New;
  }

  PictureSize size() const override { return size_; }
  float sdr_white() const override { return sdr_white_; }
  bool hdr() const override { return hdr_; }

 private:
  void release_held_frame() {
    if (frame_held_) {
      duplication_->ReleaseFrame();
      frame_held_ = false;
    }
  }

  std::shared_ptr<GpuDevice> device_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  PictureSize size_;
  float sdr_white_;
  bool hdr_;
  bool frame_held_ = false;
};

}  // namespace

// Starts from the D3D11 device's DXGI adapter, so only monitors driven by that adapter can be
// duplicated.
Result<std::unique_ptr<MonitorCapture>> open_monitor_capture(
    const std::shared_ptr<GpuDevice>& device, std::uint64_t monitor_index, bool want_hdr) {
  ComPtr<IDXGIDevice> dxgi;
  HRESULT hr = device->device.As(&dxgi);
  if (FAILED(hr)) return com_error("DXGI device", hr);
  ComPtr<IDXGIAdapter> adapter;
  hr = dxgi->GetAdapter(adapter.GetAddressOf());
  if (FAILED(hr) || !adapter) return com_error("DXGI adapter", FAILED(hr) ? hr : E_POINTER);

  ComPtr<IDXGIOutput> output;
  // EnumOutputs takes a 32-bit index, so a larger one is treated as not found instead of being
  // truncated. Any index not found, such as 2 on an adapter with two outputs, falls back to output
  // 0.
  hr = monitor_index <= 0xFFFFFFFFu
           ? adapter->EnumOutputs(static_cast<UINT>(monitor_index), output.GetAddressOf())
           : DXGI_ERROR_NOT_FOUND;
  if (FAILED(hr) || !output) {
    output.Reset();
    hr = adapter->EnumOutputs(0, output.GetAddressOf());
    if (FAILED(hr) || !output) return com_error("Sin salida DXGI", FAILED(hr) ? hr : E_POINTER);
  }

  DXGI_OUTPUT_DESC desc{};
  hr = output->GetDesc(&desc);
  if (FAILED(hr)) return com_error("GetDesc", hr);
  const std::string name = wide_to_trimmed_string(
      reinterpret_cast<const char16_t*>(desc.DeviceName), std::size(desc.DeviceName));
  // Desktop coordinates may give 0 or a negative width; any width or height below 2 becomes 1.
  const long width = desc.DesktopCoordinates.right - desc.DesktopCoordinates.left;
  const long height = desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top;
  const PictureSize size{width < 2 ? 1u : static_cast<std::uint32_t>(width),
                         height < 2 ? 1u : static_cast<std::uint32_t>(height)};
  const float white = sdr_white_level(name);

  bool hdr = false;
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<IDXGIOutput6> output6;
  DXGI_OUTPUT_DESC1 desc1{};
  // A monitor counts as being in HDR mode only when its colour space is PQ (G2084) with BT.2020
  // primaries. `hdr` is then set to what the caller wants, and on any other monitor it stays
  // false.
  if (SUCCEEDED(output.As(&output6)) && SUCCEEDED(output6->GetDesc1(&desc1)) &&
      desc1.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020) {
    hdr = want_hdr;
    ComPtr<IDXGIOutput5> output5;
    if (SUCCEEDED(output.As(&output5))) {
      // The formats are listed in order of preference. Half-float comes first so values above SDR
      // white are not clipped, and BGRA8 is accepted as a second choice.
      const DXGI_FORMAT formats[] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_B8G8R8A8_UNORM};
      hr = output5->DuplicateOutput1(device->device.Get(), 0, static_cast<UINT>(std::size(formats)),
                                     formats, duplication.GetAddressOf());
      // If DuplicateOutput1 fails, the code falls back to the plain duplication below, which gives
      // BGRA8 frames.
      if (FAILED(hr)) duplication.Reset();
    }
  }
  if (!duplication) {
    ComPtr<IDXGIOutput1> output1;
    hr = output.As(&output1);
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(device->device.Get(), duplication.GetAddressOf());
    // A success that hands back no duplication object is treated as a failure.
    if (SUCCEEDED(hr) && !duplication) hr = E_POINTER;
    if (FAILED(hr)) return com_error("DXGI DuplicateOutput falló", hr);
  }
  return std::unique_ptr<MonitorCapture>(
      new DesktopDuplication(device, std::move(duplication), size, white, hdr));
}

}  // namespace kq
