/*
 * Opens the webcam through Media Foundation and reads it as 32-bit RGB pictures.
 * open_system_camera loads the Media Foundation entry points, lists the capture devices, picks one
 * with choose_webcam and activates it into an MfCamera held inside ScopedMfCamera. MfCamera owns
 * the media source and its source reader. open sets the RGB32 output, and read_current_type caches
 * the size and stride that read uses to pack each sample; read refreshes that cache whenever the
 * reader reports a type change. The encoder works on a Direct3D 11 device.
 */
#include "webcam/webcam_platform.h"

#include <algorithm>

#include "capture/gpu_device_win.h"
#include "webcam/mf_webcam_win.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// The camera was unplugged or taken away from this program (MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED,
// MF_E_VIDEO_RECORDING_DEVICE_PREEMPTED, MF_E_HW_MFT_FAILED_START_STREAMING).
bool camera_gone(HRESULT hr) {
  // The HRESULT is compared as an unsigned 32-bit code so that it matches the hex constants below.
  const auto code = static_cast<std::uint32_t>(hr);
  return code == 0xC00D3EA2u || code == 0xC00D3EA3u || code == 0xC00D3704u;
}

class MfCamera final : public CameraSource {
 public:
  // The reader is released before the source it reads, and the source is shut down before its last
  // reference is dropped.
  ~MfCamera() override {
    reader_.Reset();
    if (source_) (void)source_->Shutdown();
    source_.Reset();
  }

  // The steps must run in order: the source has to exist before a reader can wrap it, and the
  // reader before an output type can be set. Each failure returns with its step named.
  Status open(const MfWebcamApi& api, IMFActivate* activate, const std::string& name) {
    HRESULT hr = activate->ActivateObject(IID_PPV_ARGS(source_.GetAddressOf()));
    if (FAILED(hr) || !source_) return Error{"Abrir webcam '" + name + "': " + com_error_text(hr)};

    ComPtr<IMFAttributes> attributes;
    hr = api.create_attributes(attributes.GetAddressOf(), 1);
    if (FAILED(hr) || !attributes) return Error{"Sin reader attrs"};
    (void)attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
    // The video-processing attribute lets the reader convert the camera's own format into the
    // RGB32 asked for below.
    hr = api.create_source_reader(source_.Get(), attributes.Get(), reader_.GetAddressOf());
    if (FAILED(hr) || !reader_) return com_error("SourceReader webcam", hr);

    ComPtr<IMFMediaType> wanted;
    hr = api.create_media_type(wanted.GetAddressOf());
    if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (SUCCEEDED(hr)) {
      hr = reader_->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, wanted.Get());
    }
    if (FAILED(hr)) return com_error("Formato RGB32 webcam", hr);
    return read_current_type();
  }

  CameraRead read(CameraPicture& out, const std::function<bool()>& wanted) override {
    DWORD stream = 0;
    DWORD flags = 0;
    LONGLONG timestamp = 0;
    ComPtr<IMFSample> sample;
    // This is a synchronous read of the first video stream: it blocks until there is a sample, an
    // event flag or an error.
    const HRESULT hr = reader_->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &flags,
                                           &timestamp, sample.GetAddressOf());
    if (FAILED(hr)) {
      return {camera_gone(hr) ? CameraReadStatus::lost : CameraReadStatus::failed,
              com_error_text(hr)};
    }
    // An error or end-of-stream flag ends this camera, and the stream then drops it and opens it
    // again.
    if ((flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) != 0) {
      return {CameraReadStatus::lost, "la cámara terminó su imagen"};
    }
    // The cached size and stride are read again before this sample is packed, so the sample is
    // packed with its new layout.
    if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) {
      if (Status changed = read_current_type(); !changed) {
        return {CameraReadStatus::failed, changed.error_text()};
      }
    }
    if (!sample || !wanted()) return {};

    ComPtr<IMFMediaBuffer> buffer;
    // If a contiguous buffer cannot be obtained or locked, this picture is skipped without any
    // error.
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.GetAddressOf())) || !buffer) return {};
    BYTE* data = nullptr;
    DWORD max_length = 0;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, &max_length, &length))) return {};
    // A buffer shorter than the picture is dropped (pack_camera_rows reads nothing then).
    const Status packed = pack_camera_rows(data, length, width_, height_, stride_, out);
    (void)buffer->Unlock();
    // A picture that could not be packed reports nothing rather than failed, so it does not count
    // toward losing the camera.
    return {packed ? CameraReadStatus::picture : CameraReadStatus::nothing, {}};
  }

 private:
  // Camera size (1280 x 720 when the type has none; at least 160 x 120) and stride (the type's
  // default stride, else 4 x width; negative for a bottom-up picture).
  Status read_current_type() {
    ComPtr<IMFMediaType> current;
    const HRESULT hr =
        reader_->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.GetAddressOf());
    if (FAILED(hr) || !current) return com_error("GetCurrentMediaType webcam", hr);
    UINT64 packed = 0;
    UINT32 width = 1280;
    UINT32 height = 720;
    if (SUCCEEDED(current->GetUINT64(MF_MT_FRAME_SIZE, &packed))) {
      // MF_MT_FRAME_SIZE holds the width in the high 32 bits and the height in the low 32 bits:
      // 1280 x 720 is (1280 << 32) | 720.
      width = static_cast<UINT32>(packed >> 32);
      height = static_cast<UINT32>(packed & 0xFFFFFFFFu);
    }
    // Whatever the type says, the size is kept between 160 x 120 and 8192 x 8192.
    width_ = std::clamp<UINT32>(width, 160, 8192);
    height_ = std::clamp<UINT32>(height, 120, 8192);
    UINT32 stride = 0;
    if (SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) {
      // The UINT32 is reinterpreted as signed, so a bottom-up 1280-wide picture's 4294962176
      // becomes -5120.
      stride_ = static_cast<INT32>(stride);
    } else {
      // Without a default stride, rows are taken as tightly packed 4-byte pixels, for example 5120
      // bytes for a width of 1280.
      stride_ = static_cast<std::int64_t>(width_) * 4;
    }
    return ok_status();
  }

  ComPtr<IMFMediaSource> source_;
  ComPtr<IMFSourceReader> reader_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int64_t stride_ = 0;
};

// The camera with its thread's Media Foundation scope, released after it.
class ScopedMfCamera final : public CameraSource {
 public:
  CameraRead read(CameraPicture& out, const std::function<bool()>& wanted) override {
    return camera_.read(out, wanted);
  }
  // scope_ is declared before camera_, so it is set up first and torn down only after the camera
  // has been destroyed.
  MfThreadScope scope_;
  MfCamera camera_;
};

}  // namespace

Result<std::shared_ptr<GpuDevice>> open_webcam_device() { return create_d3d11_device(); }

Result<OpenedCamera> open_system_camera(const WebcamStreamSettings& settings) {
  // The entry points are loaded first; without them no device can be listed.
  auto api = mf_webcam_api();
  if (!api) return api.error();
  // The camera is created before the devices are listed, so its thread scope is already in place
  // for the enumeration and the activation.
  auto camera = std::make_unique<ScopedMfCamera>();
  auto devices = enumerate_mf_capture_devices();
  if (!devices) return devices.error();
  auto chosen = choose_webcam(devices->entries, settings.device);
  if (!chosen) return chosen.error();
  const std::string name = devices->entries[*chosen].name;
  // `activates` uses the same indexes as `entries`. On failure the ScopedMfCamera is destroyed
  // along with whatever open had created.
  if (Status opened = camera->camera_.open(**api, devices->activates[*chosen].Get(), name);
      !opened) {
    return opened.error();
  }
  return OpenedCamera{std::move(camera), name};
}

}  // namespace kq
