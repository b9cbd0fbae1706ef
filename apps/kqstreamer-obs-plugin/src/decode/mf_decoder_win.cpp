#include "decode/mf_decoder.h"

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "kq/os_error.h"
#include "decode/mf_decoder_win.h"
#include "decode/missing_decoders.h"
#include "decode/picture_layout.h"

namespace kq {

namespace {

using Microsoft::WRL::ComPtr;

// Media Foundation's platform functions, taken from the system's mfplat.dll at first use rather
// than linked, so that the plug-in still loads into OBS (and decodes with FFmpeg) on a Windows
// without Media Foundation.
struct MfPlatform {
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags) = nullptr;
  HRESULT(WINAPI* enum_transforms)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                   const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates,
                                   UINT32* count) = nullptr;
  HRESULT(WINAPI* create_media_type)(IMFMediaType** type) = nullptr;
  HRESULT(WINAPI* create_memory_buffer)(DWORD length, IMFMediaBuffer** buffer) = nullptr;
  HRESULT(WINAPI* create_sample)(IMFSample** sample) = nullptr;
};

constexpr ULONG kMfVersion = 0x00020070;  // MF_VERSION: SDK 2, API 0x70
constexpr DWORD kMfStartupLite = 1;       // MFSTARTUP_LITE: no sockets

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return slot != nullptr;
}

const MfPlatform* mf_platform() {
  static std::once_flag once;
  static MfPlatform table;
  static bool filled = false;
  std::call_once(once, [] {
    HMODULE mfplat = ::LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (mfplat == nullptr) return;  // kept loaded for the life of the process when found
    MfPlatform found;
    filled = resolve(mfplat, "MFStartup", found.startup) && resolve(mfplat, "MFTEnumEx", found.enum_transforms) &&
             resolve(mfplat, "MFCreateMediaType", found.create_media_type) &&
             resolve(mfplat, "MFCreateMemoryBuffer", found.create_memory_buffer) &&
             resolve(mfplat, "MFCreateSample", found.create_sample);
    if (filled) table = found;
  });
  return filled ? &table : nullptr;
}

std::string system_message(HRESULT hr) {
  return hresult_text(static_cast<std::uint32_t>(hr), os_error_message(static_cast<int>(hr)));
}

const GUID& input_subtype(std::uint8_t codec) {
  switch (codec) {
    case kCodecHevc: return MFVideoFormat_HEVC;
    case kCodecH264: return MFVideoFormat_H264;
    default: return MFVideoFormat_AV1;
  }
}

const GUID& output_subtype(bool p010) { return p010 ? MFVideoFormat_P010 : MFVideoFormat_NV12; }

// Enumeration flags, tried in this order: synchronous; asynchronous local; asynchronous hardware.
// Each with MFT_ENUM_FLAG_SORTANDFILTER.
constexpr UINT32 kEnumOrder[] = {0x41, 0x52, 0x46};

// The first transform the enumeration offers that activates; `answered` is cleared when the
// enumeration itself failed.
ComPtr<IMFTransform> find_decoder_mft(const MfPlatform& mf, std::uint8_t codec, bool p010, UINT32 flags,
                                      bool& answered) {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, input_subtype(codec)};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, output_subtype(p010)};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  ComPtr<IMFTransform> transform;
  if (FAILED(mf.enum_transforms(MFT_CATEGORY_VIDEO_DECODER, flags, &input, &output, &activates, &count))) {
    answered = false;
    return transform;
  }
  for (UINT32 i = 0; i < count; ++i) {
    if (transform == nullptr && activates[i] != nullptr) {
      (void)activates[i]->ActivateObject(IID_PPV_ARGS(transform.GetAddressOf()));
    }
    if (activates[i] != nullptr) activates[i]->Release();
  }
  ::CoTaskMemFree(activates);
  return transform;
}

struct OutputType {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

std::optional<OutputType> select_output_type(IMFTransform& transform, bool p010) {
  for (DWORD index = 0;; ++index) {
    ComPtr<IMFMediaType> type;
    if (FAILED(transform.GetOutputAvailableType(0, index, type.GetAddressOf()))) return std::nullopt;
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != output_subtype(p010)) continue;
    if (FAILED(transform.SetOutputType(0, type.Get(), 0))) continue;
    OutputType found;
    UINT64 size = 0;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      found.width = static_cast<std::uint32_t>(size >> 32);
      found.height = static_cast<std::uint32_t>(size);
    }
    UINT32 stride = 0;
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) {
      const std::int32_t signed_stride = static_cast<std::int32_t>(stride);
      found.stride = signed_stride < 0 ? 0u - static_cast<std::uint32_t>(signed_stride) : stride;
    } else {
      found.stride = found.width * sample_bytes(p010);
    }
    return found;
  }
}

// How long one wait for a transform's event may take before the frame is given up for this call.
constexpr auto kEventWait = std::chrono::milliseconds(500);

class MfDecoder final : public FrameDecoder {
 public:
  MfDecoder(const MfPlatform& mf, ComPtr<IMFTransform> transform, ComPtr<IMFMediaEventGenerator> events,
            std::uint8_t codec, std::uint32_t width, std::uint32_t height, bool p010)
      : mf_(mf), transform_(std::move(transform)), events_(std::move(events)), codec_(codec),
        width_(width), height_(height), p010_(p010) {}

  // Reads the output stream information; false when it cannot be read or gives a buffer size
  // past the cap.
  bool read_stream_info() {
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(transform_->GetOutputStreamInfo(0, &info))) return false;
    const std::optional<std::uint32_t> size = output_buffer_size(stride_, rows_, info.cbSize);
    if (!size) return false;
    provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
    buffer_size_ = *size;
    return true;
  }

  void set_output_shape(const std::optional<OutputType>& type) {
    const std::uint32_t tight = width_ * sample_bytes(p010_);
    stride_ = type ? std::max(tight, type->stride) : tight;
    rows_ = type ? std::max(height_, type->height) : height_;
  }

  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t timestamp_us) override;
  bool marks_p010() const override { return true; }
  bool failed() const override { return failed_; }
  bool lost_frame() const override { return lost_frame_; }
  bool flush() override;

 private:
  enum class Drain { Picture, Nothing, StreamChange, Error };
  Drain drain_output(std::optional<DecodedPicture>& picture);
  void renegotiate_output();
  ComPtr<IMFSample> input_sample(std::span<const std::uint8_t> payload, std::uint64_t timestamp_us);
  std::optional<DecodedPicture> decode_async(IMFSample* sample);
  std::optional<DecodedPicture> decode_sync(IMFSample* sample);
  ComPtr<IMFMediaEvent> next_event(bool wait);

  const MfPlatform& mf_;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  std::uint32_t credits_ = 0;
  std::uint8_t codec_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t rows_ = 0;
  std::uint32_t stride_ = 0;
  std::uint32_t buffer_size_ = 0;
  bool p010_;
  bool provides_samples_ = false;
  bool failed_ = false;
  bool lost_frame_ = false;  // the last frame offered never got into the transform
};

ComPtr<IMFSample> MfDecoder::input_sample(std::span<const std::uint8_t> payload, std::uint64_t timestamp_us) {
  ComPtr<IMFMediaBuffer> buffer;
  ComPtr<IMFSample> sample;
  if (payload.empty() || payload.size() > kMaxPayloadBytes) return nullptr;
  const DWORD length = static_cast<DWORD>(payload.size());
  if (FAILED(mf_.create_memory_buffer(length, buffer.GetAddressOf()))) return nullptr;
  BYTE* data = nullptr;
  DWORD capacity = 0;
  if (FAILED(buffer->Lock(&data, &capacity, nullptr))) return nullptr;
  if (capacity < length) {
    buffer->Unlock();
    return nullptr;
  }
  std::memcpy(data, payload.data(), length);
  buffer->Unlock();
  if (FAILED(buffer->SetCurrentLength(length))) return nullptr;
  if (FAILED(mf_.create_sample(sample.GetAddressOf())) || FAILED(sample->AddBuffer(buffer.Get()))) return nullptr;
  (void)sample->SetSampleTime(static_cast<LONGLONG>(timestamp_us * 10));
  return sample;
}

// The next event of an asynchronous transform: while `wait`, polled for at most kEventWait.
// Nothing when none is pending; an error event or a failed event source marks the decoder failed.
ComPtr<IMFMediaEvent> MfDecoder::next_event(bool wait) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
    if (SUCCEEDED(hr)) {
      MediaEventType type = MEUnknown;
      HRESULT status = S_OK;
      if (FAILED(event->GetType(&type)) || FAILED(event->GetStatus(&status)) || type == MEError || FAILED(status)) {
        failed_ = true;
        return nullptr;
      }
      return event;
    }
    if (hr != MF_E_NO_EVENTS_AVAILABLE) {
      failed_ = true;  // the transform shut down or broke
      return nullptr;
    }
    if (!wait || std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<DecodedPicture> MfDecoder::decode(std::span<const std::uint8_t> payload, std::uint64_t timestamp_us) {
  // An empty frame holds nothing later frames could refer to. Any other counts as lost until
  // the transform takes it.
  lost_frame_ = !payload.empty();
  if (failed_) return std::nullopt;
  ComPtr<IMFSample> sample = input_sample(payload, timestamp_us);
  if (sample == nullptr) return std::nullopt;
  return events_ != nullptr ? decode_async(sample.Get()) : decode_sync(sample.Get());
}

std::optional<DecodedPicture> MfDecoder::decode_async(IMFSample* sample) {
  std::optional<DecodedPicture> kept;
  bool delivered = false;
  if (credits_ > 0 && SUCCEEDED(transform_->ProcessInput(0, sample, 0))) {
    --credits_;
    delivered = true;
  }
  for (int handled = 0; handled < 16; ++handled) {
    ComPtr<IMFMediaEvent> event = next_event(!delivered);
    if (event == nullptr) break;
    MediaEventType type = MEUnknown;
    (void)event->GetType(&type);
    if (type == METransformHaveOutput) {
      std::optional<DecodedPicture> picture;
      const Drain drained = drain_output(picture);
      if (drained == Drain::Picture) {
        kept = std::move(picture);
        if (delivered) break;
      } else if (drained == Drain::StreamChange) {
        renegotiate_output();
      }
    } else if (type == METransformNeedInput) {
      if (delivered) {
        if (credits_ < 0xFFFFFFFFu) ++credits_;
      } else if (SUCCEEDED(transform_->ProcessInput(0, sample, 0))) {
        delivered = true;
      }
    }
  }
  // Not taken within the wait: the frame is lost, and with it what later frames refer to.
  lost_frame_ = !delivered;
  return kept;
}

std::optional<DecodedPicture> MfDecoder::decode_sync(IMFSample* sample) {
  std::optional<DecodedPicture> kept;
  if (FAILED(transform_->ProcessInput(0, sample, 0))) {
    std::optional<DecodedPicture> picture;
    if (drain_output(picture) == Drain::Picture) kept = std::move(picture);
    if (FAILED(transform_->ProcessInput(0, sample, 0))) return kept;  // refused twice: lost
  }
  lost_frame_ = false;
  for (int renegotiations = 0;;) {
    std::optional<DecodedPicture> picture;
    const Drain drained = drain_output(picture);
    if (drained == Drain::Picture) return picture;
    if (drained != Drain::StreamChange || renegotiations == 6) return kept;
    renegotiate_output();
    ++renegotiations;
  }
}

bool MfDecoder::flush() {
  if (failed_ || FAILED(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0))) return false;
  if (events_ != nullptr) {
    // The requests for input and the outputs announced before the flush are void; an
    // asynchronous transform asks for input again once told that a stream starts.
    credits_ = 0;
    for (int left = 64; left > 0 && next_event(false) != nullptr; --left) {
    }
  }
  if (failed_ || FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) return false;
  lost_frame_ = false;
  return true;
}

MfDecoder::Drain MfDecoder::drain_output(std::optional<DecodedPicture>& picture) {
  ComPtr<IMFSample> supplied;
  if (!provides_samples_) {
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(mf_.create_memory_buffer(buffer_size_, buffer.GetAddressOf())) ||
        FAILED(mf_.create_sample(supplied.GetAddressOf())) || FAILED(supplied->AddBuffer(buffer.Get()))) {
      return Drain::Error;
    }
  }
  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = 0;
  output.pSample = supplied.Get();
  DWORD status = 0;
  const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
  // What the transform handed back belongs to us now (its own sample, or events).
  ComPtr<IMFSample> produced;
  if (output.pSample != nullptr && output.pSample != supplied.Get()) produced.Attach(output.pSample);
  else produced = supplied;
  if (output.pEvents != nullptr) output.pEvents->Release();
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) return Drain::StreamChange;
  if (FAILED(hr)) return Drain::Error;
  if (output.pSample == nullptr) return Drain::Nothing;

  ComPtr<IMFMediaBuffer> contiguous;
  if (FAILED(produced->ConvertToContiguousBuffer(contiguous.GetAddressOf()))) return Drain::Error;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(contiguous->Lock(&data, nullptr, &length))) return Drain::Error;
  const std::optional<PlaneLayout> layout = output_plane_layout(width_, height_, p010_, stride_, rows_, length);
  if (layout) {
    DecodedPicture out;
    out.width = width_;
    out.height = height_;
    out.linesize0 = out.linesize1 = static_cast<std::uint32_t>(layout->row);
    out.p010 = p010_;
    out.plane0.assign(data, data + layout->luma_bytes);
    out.plane1.assign(data + layout->chroma_offset, data + layout->chroma_offset + layout->chroma_bytes);
    picture = std::move(out);
  }
  contiguous->Unlock();
  return layout ? Drain::Picture : Drain::Nothing;
}

void MfDecoder::renegotiate_output() {
  const std::optional<OutputType> type = select_output_type(*transform_.Get(), p010_);
  if (type) {
    std::uint32_t rows = rows_, stride = stride_;
    if (type->height >= height_) rows = type->height;
    if (type->stride >= width_ * sample_bytes(p010_)) stride = type->stride;
    // A shape whose buffer would pass the cap is not taken.
    if (output_buffer_size(stride, rows, 0)) rows_ = rows, stride_ = stride;
  }
  (void)read_stream_info();  // on failure the old figures stay
}

}  // namespace

DecoderResult media_foundation_decoder_for(IMFTransform* transform, std::uint8_t codec, std::uint16_t width,
                                          std::uint16_t height, bool p010) {
  const MfPlatform* mf = mf_platform();
  if (mf == nullptr || transform == nullptr) {
    return make_error("Sin decodificador Media Foundation para " + codec_display_name(codec));
  }
  ComPtr<IMFMediaEventGenerator> events;
  ComPtr<IMFAttributes> attributes;
  if (SUCCEEDED(transform->GetAttributes(attributes.GetAddressOf())) && attributes != nullptr) {
    UINT32 async = 0;
    if (SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0) {
      (void)attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
      if (FAILED(transform->QueryInterface(IID_PPV_ARGS(events.GetAddressOf())))) events.Reset();
    }
    (void)attributes->SetUINT32(MF_LOW_LATENCY, 1);
  }

  ComPtr<IMFMediaType> input;
  HRESULT hr = mf->create_media_type(input.GetAddressOf());
  if (SUCCEEDED(hr)) hr = input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = input->SetGUID(MF_MT_SUBTYPE, input_subtype(codec));
  if (SUCCEEDED(hr)) {
    const UINT64 size = (UINT64{std::max<std::uint16_t>(width, 16)} << 32) | std::max<std::uint16_t>(height, 16);
    hr = input->SetUINT64(MF_MT_FRAME_SIZE, size);
  }
  if (SUCCEEDED(hr)) hr = transform->SetInputType(0, input.Get(), 0);
  if (FAILED(hr)) return make_error("Decoder SetInputType", system_message(hr));

  auto decoder = std::make_unique<MfDecoder>(*mf, transform, events, codec, width, height, p010);
  decoder->set_output_shape(select_output_type(*transform, p010));
  (void)transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  (void)transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  if (!decoder->read_stream_info()) {
    MFT_OUTPUT_STREAM_INFO info{};
    hr = transform->GetOutputStreamInfo(0, &info);
    if (FAILED(hr)) return make_error(system_message(hr));
    return make_error("Decoder: tamaño de salida fuera de rango");
  }
  return std::unique_ptr<FrameDecoder>(std::move(decoder));
}

DecoderResult open_media_foundation_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height,
                                            bool p010) {
  const std::string none = "Sin decodificador Media Foundation para " + codec_display_name(codec);
  const MfPlatform* mf = mf_platform();
  if (mf == nullptr || codec > kCodecAv1) return make_error(none);
  // A codec and output format for which the system's enumeration offered no transform that
  // activates are not looked for again in this process.
  const std::string kind = "media-foundation " + std::to_string(codec) + (p010 ? " p010" : " nv12");
  if (process_missing_decoders().missing(kind)) return make_error(none);
  (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)mf->startup(kMfVersion, kMfStartupLite);

  ComPtr<IMFTransform> transform;
  bool answered = true;
  for (UINT32 flags : kEnumOrder) {
    transform = find_decoder_mft(*mf, codec, p010, flags, answered);
    if (transform != nullptr) break;
  }
  if (transform == nullptr) {
    if (answered) process_missing_decoders().note(kind);
    return make_error(none);
  }
  return media_foundation_decoder_for(transform.Get(), codec, width, height, p010);
}

}  // namespace kq
