// The Windows encoder: the graphics card's encoder as an asynchronous Media Foundation
// transform fed straight from GPU memory, with the Direct3D 11 video processor for scaling,
// centre crop or letterbox and NV12 or P010, and the HDR-to-SDR pass for half-float pictures
// to SDR output (HDR output converts their linear light to BT.2020 PQ in the processor).
// Only the compressed access unit is copied to system memory.
#include "encode/hw_encoder.h"

#include <windows.h>
#include <codecapi.h>
#include <strmif.h>
#include <d3d11_1.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encode/encoder_rules.h"
#include "encode/fit_rects.h"
#include "capture/gpu_device_win.h"
#include "encode/hdr_output.h"
#include "encode/hdr_to_sdr_shader_win.h"
#include "capture/media_foundation_win.h"
#include "base/wide_text.h"

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// The adapter an encoder runs on (an 8-byte LUID blob), as the system documents it.
constexpr GUID kMftEnumAdapterLuid = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

constexpr UINT32 kEnumFlags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;

// Input pictures the encoder may hold at once; a picture is written only into a texture the
// encoder has given back.
constexpr std::size_t kInputRing = 8;

// Longest wait for the encoder's next event before it counts as stuck.
constexpr std::chrono::milliseconds kStuckAfter{2000};

// DXGI colour spaces by value.
constexpr UINT kRgbFullG22P709 = 0;
constexpr UINT kRgbFullG10P709 = 1;
constexpr UINT kRgbFullG2084P2020 = 12;
constexpr UINT kYcbcrStudioG22LeftP709 = 8;
constexpr UINT kYcbcrStudioG2084TopLeftP2020 = 16;

// The light a captured texture carries: half-float scRGB, 10-bit PQ or 8-bit sRGB.
PictureLight texture_light(DXGI_FORMAT format) {
  // Any format other than the two listed is taken as 8-bit sRGB, so an unknown capture format goes
  // down the SDR path rather than failing.
  switch (format) {
    case DXGI_FORMAT_R16G16B16A16_FLOAT: return PictureLight::LinearScRgb;
    case DXGI_FORMAT_R10G10B10A2_UNORM: return PictureLight::PqBt2020;
    default: return PictureLight::Srgb;
  }
}

// Any codec value other than H.264 and AV1 selects HEVC, including values this function does not
// know.
const GUID& output_subtype(std::uint8_t codec) {
  switch (codec) {
    case kCodecH264: return MFVideoFormat_H264;
    case kCodecAv1: return MFVideoFormat_AV1;
    default: return MFVideoFormat_HEVC;
  }
}

// The loaded Media Foundation table; only called after media_foundation_for_thread succeeded.
const MediaFoundationApi& mf() { return **media_foundation(); }

// HighPart is signed, so it is cast to 32 unsigned bits before widening; otherwise a negative
// HighPart would sign-extend over the whole value. For HighPart -1 and LowPart 5 the result is
// 0xFFFFFFFF00000005. The enumerated encoders and the device's adapter both go through this
// function, so their values compare alike.
std::uint64_t luid_value(const LUID& luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) |
         luid.LowPart;
}

// An enumeration result whose activation objects and array are always released.
struct EnumResult {
  // CoTaskMemFree-owned array of enumerated activation objects, each holding one reference that
  // the destructor drops.
  IMFActivate** items = nullptr;
  UINT32 count = 0;
  EnumResult() = default;
  // Copying is deleted so the array and its references are released exactly once.
  EnumResult(const EnumResult&) = delete;
  EnumResult& operator=(const EnumResult&) = delete;
  ~EnumResult() {
    for (UINT32 i = 0; i < count; ++i) {
      if (items[i] != nullptr) items[i]->Release();
    }
    CoTaskMemFree(items);
  }
};

// Asks for hardware video encoders that take the given input subtype and produce the given output
// subtype. On failure the result may stay empty, and the destructor still runs on it.
HRESULT enumerate(const GUID& input, const GUID& output, EnumResult& result) {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, input};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, output};
  return mf().enum_transforms(MFT_CATEGORY_VIDEO_ENCODER, kEnumFlags, &in, &out, &result.items,
                   &result.count);
}

// Returns an empty string when the attribute is missing or unreadable. The returned length
// excludes the terminator, so it is passed straight to the conversion, and the system-allocated
// text is freed afterwards.
std::string friendly_name(IMFActivate* activate) {
  WCHAR* text = nullptr;
  UINT32 length = 0;
  if (FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) ||
      text == nullptr) {
    return {};
  }
  std::string name = utf16_to_utf8(reinterpret_cast<const char16_t*>(text), length);
  CoTaskMemFree(text);
  return name;
}

// The HRESULT is discarded, so a property the encoder does not support keeps its default without
// any error. A VT_BOOL value uses VARIANT_TRUE rather than the raw 1.
void set_codec_value(ICodecAPI* api, const GUID& property, VARTYPE type, UINT32 value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = type;
  if (type == VT_BOOL) {
    v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    v.ulVal = value;
  }
  (void)api->SetValue(&property, &v);
}

// Builds the attributes shared by the input and output types: size, frame rate, square pixels and
// progressive scan. Only creating the type can fail; the setter results are ignored.
Result<ComPtr<IMFMediaType>> video_type(const GUID& subtype, const EncoderParams& p) {
  ComPtr<IMFMediaType> type;
  const HRESULT hr = mf().create_media_type(type.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!type) return com_error({}, E_POINTER);
  (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)type->SetGUID(MF_MT_SUBTYPE, subtype);
  (void)MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, p.width, p.height);
  (void)MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, p.fps, 1);
  (void)MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  (void)type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  return type;
}

// Wraps one asynchronous hardware transform bound to the device's D3D11 device. create must
// succeed before encode is called, and encode is driven entirely by the transform's event queue.
class MfEncoder final : public VideoEncoder {
 public:
  MfEncoder(std::shared_ptr<GpuDevice> gpu, const EncoderParams& params)
      : gpu_(std::move(gpu)), params_(params) {}
  // Hardware encoder sessions are few on consumer graphics cards: the transform and its
  // activation object are shut down, not only released, when the encoder is replaced or the
  // session ends.
  ~MfEncoder() override { shut_down(); }
  MfEncoder(const MfEncoder&) = delete;
  MfEncoder& operator=(const MfEncoder&) = delete;

  // On failure, whatever was already made stays in the members and is torn down by the destructor
  // through shut_down.
  Status create();
  const EncoderParams& params() const override { return params_; }
  Result<EncodedUnit> encode(const Picture& picture, std::int64_t timestamp_100ns,
                             bool force_key_frame, bool letterbox, float sdr_white) override;
  // Becomes true only when encode saw no event for kStuckAfter, and it is never cleared
  // afterwards.
  bool stopped_answering() const override { return stopped_answering_; }

 private:
  void shut_down();
  Result<ID3D11Texture2D*> run_hdr_pass(ID3D11Texture2D* picture, float sdr_white);
  Status convert(ID3D11Texture2D* picture, PictureLight light, std::size_t slot, bool letterbox);
  Status feed(std::size_t slot, std::int64_t timestamp_100ns);
  // Takes one output from the encoder; nullopt when it had none after all.
  Result<std::optional<EncodedUnit>> take_output();

  std::shared_ptr<GpuDevice> gpu_;
  EncoderParams params_;
  // True when the output is 10-bit PQ. This selects P010 input textures, BT.2020 output attributes
  // and the PQ processor output colour space.
  bool hdr_ = false;
  // Stays empty for HDR output, and also when building the shader pipeline failed.
  std::optional<HdrToSdrPipeline> hdr_pass_;
  ComPtr<ICodecAPI> codec_api_;
  ComPtr<IMFActivate> activate_;  // what made transform_; shut down after it
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> processor_enum_;
  ComPtr<ID3D11VideoProcessor> processor_;
  // Ring of encoder input textures. Slot i always pairs with converted_views_[i], and a slot is
  // written again only after the encoder has taken in_flight_ below kInputRing.
  std::array<ComPtr<ID3D11Texture2D>, kInputRing> converted_;
  std::array<ComPtr<ID3D11VideoProcessorOutputView>, kInputRing> converted_views_;
  ComPtr<IMFDXGIDeviceManager> device_manager_;
  // Size of the system-memory buffer allocated per output, used only when the encoder does not
  // provide its own samples.
  UINT32 output_buffer_size_ = 0;
  bool provides_samples_ = false;

  // Round-robin index into the input ring, advanced only after a picture is actually fed.
  std::size_t next_slot_ = 0;
  std::size_t in_flight_ = 0;     // pictures given to the encoder and not yet returned encoded
  // Counts METransformNeedInput events across calls. Each fed picture consumes one, and input is
  // never given without one.
  std::size_t need_input_ = 0;    // input requests not yet answered
  std::deque<EncodedUnit> ready_;  // outputs that arrived before this call's picture went in
  bool stopped_answering_ = false;
};

// Tolerates a partly built encoder: each step checks for null. The transform is told streaming
// ended and shut down before the references are dropped; the activation object is shut down last.
void MfEncoder::shut_down() {
  if (transform_) {
    (void)transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    // An asynchronous transform exposes IMFShutdown; after Shutdown it releases its resources
    // and its event queue.
    ComPtr<IMFShutdown> shutdown;
    if (SUCCEEDED(transform_.As(&shutdown)) && shutdown) (void)shutdown->Shutdown();
  }
  events_.Reset();
  codec_api_.Reset();
  transform_.Reset();
  if (activate_) (void)activate_->ShutdownObject();
  activate_.Reset();
}

Status MfEncoder::create() {
  // The codec and the requested HDR flag together decide whether the output is HDR.
  hdr_ = encoder_hdr_output(params_.codec, params_.hdr);
  const GUID& input = hdr_ ? MFVideoFormat_P010 : MFVideoFormat_NV12;
  const GUID& output = output_subtype(params_.codec);
  const std::string codec_name(codec_display_name(params_.codec));

  // Enumerate, prefer the device's adapter and NVIDIA, activate the first.
  ComPtr<IMFActivate> chosen;
  {
    // Kept in its own scope so the enumeration releases all its references once a choice is made.
    // The chosen ComPtr below takes a reference of its own.
    EnumResult found;
    HRESULT hr = enumerate(input, output, found);
    if (FAILED(hr)) return com_error("MFTEnumEx", hr);
    if (found.count == 0) return Error{"No hay codificador por hardware para " + codec_name};
    std::vector<EncoderChoice> choices;
    std::vector<IMFActivate*> activates;
    for (UINT32 i = 0; i < found.count; ++i) {
      IMFActivate* item = found.items[i];
      if (item == nullptr) continue;
      EncoderChoice choice;
      choice.name = friendly_name(item);
      LUID luid{};
      UINT32 size = 0;
      // Only an entry whose blob is exactly the size of a LUID gets has_luid. Other entries still
      // compete, but without an adapter to match.
      if (SUCCEEDED(item->GetBlob(kMftEnumAdapterLuid, reinterpret_cast<UINT8*>(&luid),
                                  sizeof luid, &size)) &&
          size == sizeof luid) {
        choice.has_luid = true;
        choice.luid = luid_value(luid);
      }
      choices.push_back(std::move(choice));
      activates.push_back(item);
    }
    // The ranking compares each encoder's adapter with the device's adapter. An empty order means
    // no enumerated encoder is acceptable, and create fails.
    const auto order = order_encoder_choices(choices, luid_value(gpu_->adapter_luid));
    if (order.empty()) return Error{"Sin codificador NVENC"};
    // Assigning the raw pointer to a ComPtr adds a reference, so it outlives the EnumResult that
    // is released at the end of the block.
    chosen = activates[order.front()];
  }
  // Stored before activation so shut_down also calls ShutdownObject when ActivateObject fails.
  activate_ = chosen;
  HRESULT hr = chosen->ActivateObject(IID_PPV_ARGS(transform_.GetAddressOf()));
  if (FAILED(hr)) return com_error("ActivateObject", hr);
  if (!transform_) return make_error("ActivateObject", com_error_text(E_POINTER));

  ComPtr<IMFAttributes> attributes;
  hr = transform_->GetAttributes(attributes.GetAddressOf());
  if (FAILED(hr)) return com_error("GetAttributes", hr);
  if (!attributes) return make_error("GetAttributes", com_error_text(E_POINTER));
  (void)attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
  (void)attributes->SetUINT32(MF_LOW_LATENCY, 1);

  UINT token = 0;
  // The manager wraps the capture device, and SET_D3D_MANAGER lets the encoder read the ring's GPU
  // textures directly instead of system-memory frames.
  hr = mf().create_dxgi_device_manager(&token, device_manager_.GetAddressOf());
  if (FAILED(hr)) return com_error("DXGI Mgr", hr);
  if (!device_manager_) return Error{"Sin DXGI manager"};
  hr = device_manager_->ResetDevice(gpu_->device.Get(), token);
  if (FAILED(hr)) return com_error("ResetDevice", hr);
  hr = transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                  reinterpret_cast<ULONG_PTR>(device_manager_.Get()));
  if (FAILED(hr)) return com_error("SET_D3D_MANAGER", hr);

  // The same mean rate goes into both the codec properties and the output type's average bitrate.
  const UINT32 mean = encoder_mean_bitrate(params_.bitrate_mbps);
  // ICodecAPI carries no compiler-visible interface id here; ask by its IID.
  if (SUCCEEDED(transform_->QueryInterface(IID_ICodecAPI,
                                           reinterpret_cast<void**>(codec_api_.GetAddressOf()))) &&
      codec_api_) {
    ICodecAPI* api = codec_api_.Get();
    set_codec_value(api, CODECAPI_AVLowLatencyMode, VT_BOOL, 1);
    set_codec_value(api, CODECAPI_AVEncCommonRateControlMode, VT_UI4,
                    static_cast<UINT32>(encoder_rate_control(params_.codec)));
    set_codec_value(api, CODECAPI_AVEncCommonMeanBitRate, VT_UI4, mean);
    set_codec_value(api, CODECAPI_AVEncCommonMaxBitRate, VT_UI4,
                    encoder_max_bitrate(params_.bitrate_mbps));
    set_codec_value(api, CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, 100);
    set_codec_value(api, CODECAPI_AVEncH264CABACEnable, VT_BOOL, 1);
    // The GOP length equals the frame rate, so at 60 fps a key frame comes every 60 pictures,
    // about once per second.
    set_codec_value(api, CODECAPI_AVEncMPVGOPSize, VT_UI4, params_.fps);
    // No B pictures, so the encoder has no reason to reorder or hold back pictures for later
    // references.
    set_codec_value(api, CODECAPI_AVEncMPVDefaultBPictureCount, VT_UI4, 0);
  } else {
    codec_api_.Reset();
  }

  auto out_type = video_type(output, params_);
  if (!out_type) return out_type.error();
  IMFMediaType* ot = out_type->Get();
  (void)ot->SetUINT32(MF_MT_AVG_BITRATE, mean);
  if (hdr_) {
    (void)ot->SetUINT32(MF_MT_MPEG2_PROFILE, 2);  // HEVC Main 10
    (void)ot->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT2020);
    (void)ot->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_2084);
    (void)ot->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT2020_10);
  } else {
    if (params_.codec == kCodecH264) (void)ot->SetUINT32(MF_MT_MPEG2_PROFILE, 100);  // High
    (void)ot->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    (void)ot->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    (void)ot->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
  }
  // The output type is set before the input type, the order Media Foundation encoders expect. The
  // input type only fixes NV12 or P010 and the size.
  hr = transform_->SetOutputType(0, ot, 0);
  if (FAILED(hr)) return com_error("SetOutputType", hr);
  auto in_type = video_type(input, params_);
  if (!in_type) return in_type.error();
  hr = transform_->SetInputType(0, in_type->Get(), 0);
  if (FAILED(hr)) return com_error("SetInputType", hr);

  // Begin streaming and start of stream must both precede the first input. The event generator is
  // obtained only after them.
  hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  if (FAILED(hr)) return com_error({}, hr);
  hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  if (FAILED(hr)) return com_error({}, hr);
  hr = transform_.As(&events_);
  if (FAILED(hr)) return com_error({}, hr);
  if (!events_) return com_error({}, E_NOINTERFACE);
  MFT_OUTPUT_STREAM_INFO info{};
  hr = transform_->GetOutputStreamInfo(0, &info);
  if (FAILED(hr)) return com_error({}, hr);
  // Decides whether take_output allocates its own sample or takes one from the encoder.
  provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  // The output buffer holds at least one byte per output pixel: 1920×1080 gives 2,073,600 bytes,
  // unless the encoder reports a larger cbSize.
  output_buffer_size_ = std::max<UINT32>(params_.width * params_.height, info.cbSize);

  // Video processor for one source size.
  hr = gpu_->device.As(&video_device_);
  if (FAILED(hr)) return com_error({}, hr);
  hr = gpu_->context.As(&video_context_);
  if (FAILED(hr)) return com_error({}, hr);
  if (!video_device_ || !video_context_) return com_error({}, E_NOINTERFACE);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {params_.fps, 1};
  // The processor is sized for the source picture, with a floor of 16 on each side; a 0×0 source
  // in the params becomes 16×16.
  content.InputWidth = std::max<UINT>(params_.source_width, 16);
  content.InputHeight = std::max<UINT>(params_.source_height, 16);
  content.OutputFrameRate = {params_.fps, 1};
  content.OutputWidth = params_.width;
  content.OutputHeight = params_.height;
  content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  hr = video_device_->CreateVideoProcessorEnumerator(&content, processor_enum_.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!processor_enum_) return com_error({}, E_POINTER);
  // Processor index 0 of the enumerator, which fixes the input and output rates and sizes given
  // above.
  hr = video_device_->CreateVideoProcessor(processor_enum_.Get(), 0, processor_.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!processor_) return com_error({}, E_POINTER);

  // The encoder's input pictures.
  for (std::size_t i = 0; i < kInputRing; ++i) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = params_.width;
    desc.Height = params_.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = hdr_ ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER;
    hr = gpu_->device->CreateTexture2D(&desc, nullptr, converted_[i].GetAddressOf());
    if (FAILED(hr)) {
      // Retries without the video-encoder bind flag when the device refuses it; the failed pointer
      // is released first.
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      hr = gpu_->device->CreateTexture2D(&desc, nullptr, converted_[i].ReleaseAndGetAddressOf());
    }
    if (FAILED(hr)) return com_error({}, hr);
    if (!converted_[i]) return Error{"Sin textura NV12/P010"};
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view{};
    view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    view.Texture2D.MipSlice = 0;
    hr = video_device_->CreateVideoProcessorOutputView(converted_[i].Get(), processor_enum_.Get(),
                                                       &view,
                                                       converted_views_[i].GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!converted_views_[i]) return Error{"Sin vista de salida"};
  }

  // Only SDR output uses the pass. Without the compiler it is left out; half-float pictures
  // then go to the processor as linear light.
  if (!hdr_) {
    // Failing to build the pass is not an error; the encoder simply has no pass.
    auto pass = create_hdr_to_sdr_pipeline(gpu_->device.Get());
    if (pass) hdr_pass_ = std::move(*pass);
  }
  return ok_status();
}

// Dereferences hdr_pass_ unchecked, so it must only be called when the pass exists. The returned
// texture is the pass's own target, which the next call overwrites; it must be consumed before
// then.
Result<ID3D11Texture2D*> MfEncoder::run_hdr_pass(ID3D11Texture2D* picture, float sdr_white) {
  HdrToSdrPipeline& pass = *hdr_pass_;
  D3D11_TEXTURE2D_DESC in{};
  picture->GetDesc(&in);
  ID3D11Device* device = gpu_->device.Get();
  ID3D11DeviceContext* context = gpu_->context.Get();
  // The render target is kept between calls and rebuilt only when the source size changes, for
  // example when a 1920×1080 capture becomes 2560×1440.
  if (!pass.target || pass.width != in.Width || pass.height != in.Height) {
    const D3D11_TEXTURE2D_DESC desc = bgra_texture_desc(
        in.Width, in.Height, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    ComPtr<ID3D11Texture2D> target;
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, target.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!target) return Error{"Sin RT sRGB"};
    ComPtr<ID3D11RenderTargetView> view;
    hr = device->CreateRenderTargetView(target.Get(), nullptr, view.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    if (!view) return Error{"Sin RTV"};
    pass.target = std::move(target);
    pass.target_view = std::move(view);
    pass.width = in.Width;
    pass.height = in.Height;
  }
  ComPtr<ID3D11ShaderResourceView> source;
  // A view over the half-float picture is made per call because each call may bring a different
  // texture.
  HRESULT hr = device->CreateShaderResourceView(picture, nullptr, source.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!source) return Error{"Sin SRV FP16"};

  D3D11_MAPPED_SUBRESOURCE mapped{};
  // The shader constant is sdr_white floored at 1.0, so 0.5 becomes 1.0. If Map fails, the
  // previous constant stays in the buffer and the draw still runs.
  if (SUCCEEDED(context->Map(pass.constants.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped))) {
    const float values[4] = {std::max(sdr_white, 1.0f), 0.0f, 0.0f, 0.0f};
    std::memcpy(mapped.pData, values, sizeof values);
    context->Unmap(pass.constants.Get(), 0);
  }
  D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(in.Width),
                          static_cast<float>(in.Height), 0.0f, 1.0f};
  context->RSSetViewports(1, &viewport);
  ID3D11RenderTargetView* targets[] = {pass.target_view.Get()};
  context->OMSetRenderTargets(1, targets, nullptr);
  // Three vertices are drawn with no input layout, so the vertex shader must make the covering
  // triangle from the vertex index alone.
  context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  context->IASetInputLayout(nullptr);
  context->VSSetShader(pass.vertex_shader.Get(), nullptr, 0);
  context->PSSetShader(pass.pixel_shader.Get(), nullptr, 0);
  ID3D11Buffer* buffers[] = {pass.constants.Get()};
  context->PSSetConstantBuffers(0, 1, buffers);
  ID3D11ShaderResourceView* views[] = {source.Get()};
  context->PSSetShaderResources(0, 1, views);
  context->Draw(3, 0);
  // The source and target are unbound afterwards so the target can be read by the video processor,
  // and the picture is not kept bound to the pipeline.
  ID3D11ShaderResourceView* no_view[] = {nullptr};
  context->PSSetShaderResources(0, 1, no_view);
  context->OMSetRenderTargets(0, nullptr, nullptr);
  return pass.target.Get();
}

// Scales and colour-converts the picture into ring slot slot on the GPU. The work is queued on the
// context, and nothing is waited for here.
Status MfEncoder::convert(ID3D11Texture2D* picture, PictureLight light, std::size_t slot,
                          bool letterbox) {
  D3D11_TEXTURE2D_DESC desc{};
  picture->GetDesc(&desc);
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC view_desc{};
  view_desc.FourCC = 0;
  view_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  view_desc.Texture2D.MipSlice = 0;
  view_desc.Texture2D.ArraySlice = 0;
  ComPtr<ID3D11VideoProcessorInputView> input;
  // A new input view is made per call because each picture may be a different texture. It must be
  // compatible with the enumerator built for the source size.
  HRESULT hr = video_device_->CreateVideoProcessorInputView(picture, processor_enum_.Get(),
                                                            &view_desc, input.GetAddressOf());
  if (FAILED(hr)) return com_error("VP InputView", hr);
  if (!input) return Error{"Sin VP input view"};

  // Letterbox keeps the whole source inside a band of the output; otherwise the source is cropped
  // around its centre to fill the output.
  const FitRects rects = fit_rects(desc.Width, desc.Height, params_.width, params_.height,
                                   letterbox);
  const RECT source{rects.source.left, rects.source.top, rects.source.right, rects.source.bottom};
  const RECT destination{rects.destination.left, rects.destination.top, rects.destination.right,
                         rects.destination.bottom};
  ID3D11VideoProcessor* processor = processor_.Get();
  video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
  video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &destination);
  // Automatic processing is turned off so the processor applies no enhancements of its own to
  // captured pixels.
  video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);

  ComPtr<ID3D11VideoContext1> context1;
  // ID3D11VideoContext1 is needed for the DXGI colour-space calls. Without it the processor keeps
  // its default colour spaces.
  if (SUCCEEDED(video_context_.As(&context1)) && context1) {
    UINT in_space = kRgbFullG22P709;
    // PQ pictures are described as BT.2020 PQ, linear half-float as linear BT.709, and anything
    // else as gamma-2.2 BT.709.
    if (light == PictureLight::PqBt2020) {
      in_space = kRgbFullG2084P2020;
    } else if (light == PictureLight::LinearScRgb) {
      in_space = kRgbFullG10P709;
    }
    context1->VideoProcessorSetStreamColorSpace1(processor, 0,
                                                 static_cast<DXGI_COLOR_SPACE_TYPE>(in_space));
    context1->VideoProcessorSetOutputColorSpace1(
        processor, static_cast<DXGI_COLOR_SPACE_TYPE>(hdr_ ? kYcbcrStudioG2084TopLeftP2020
                                                           : kYcbcrStudioG22LeftP709));
  }

  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.pInputSurface = input.Get();
  // Draws the single stream into the slot's view; the view fixes the output format as NV12 or
  // P010.
  hr = video_context_->VideoProcessorBlt(processor, converted_views_[slot].Get(), 0, 1, &stream);
  if (FAILED(hr)) return com_error("VideoProcessorBlt", hr);
  return ok_status();
}

// Wraps the slot's texture in a DXGI surface buffer without copying it and hands it to the
// encoder. The slot must not be rewritten until the encoder returns an output for it.
Status MfEncoder::feed(std::size_t slot, std::int64_t timestamp_100ns) {
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = mf().create_dxgi_surface_buffer(__uuidof(ID3D11Texture2D), converted_[slot].Get(), 0,
                                               FALSE, buffer.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!buffer) return com_error({}, E_POINTER);
  ComPtr<IMF2DBuffer> planar;
  DWORD length = 0;
  // The buffer's current length is set to the surface's contiguous size when the buffer exposes
  // IMF2DBuffer; otherwise it is left as created.
  if (SUCCEEDED(buffer.As(&planar)) && planar && SUCCEEDED(planar->GetContiguousLength(&length))) {
    (void)buffer->SetCurrentLength(length);
  }
  ComPtr<IMFSample> sample;
  hr = mf().create_sample(sample.GetAddressOf());
  if (FAILED(hr)) return com_error({}, hr);
  if (!sample) return com_error({}, E_POINTER);
  hr = sample->AddBuffer(buffer.Get());
  if (FAILED(hr)) return com_error({}, hr);
  (void)sample->SetSampleTime(timestamp_100ns);
  (void)sample->SetSampleDuration(encoder_sample_duration_100ns(params_.fps));
  // Called only after a METransformNeedInput; encode enforces this through need_input_.
  hr = transform_->ProcessInput(0, sample.Get(), 0);
  if (FAILED(hr)) return com_error({}, hr);
  return ok_status();
}

Result<std::optional<EncodedUnit>> MfEncoder::take_output() {
  ComPtr<IMFSample> own;
  // The encoder does not allocate output here, so an empty system-memory sample of
  // output_buffer_size_ bytes is offered instead.
  if (!provides_samples_) {
    HRESULT hr = mf().create_sample(own.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    ComPtr<IMFMediaBuffer> memory;
    hr = mf().create_memory_buffer(output_buffer_size_, memory.GetAddressOf());
    if (FAILED(hr)) return com_error({}, hr);
    hr = own->AddBuffer(memory.Get());
    if (FAILED(hr)) return com_error({}, hr);
  }
  MFT_OUTPUT_DATA_BUFFER out{};
  out.dwStreamID = 0;
  out.pSample = own.Get();
  DWORD status = 0;
  const HRESULT hr = transform_->ProcessOutput(0, 1, &out, &status);
  // Any events the transform attached to the output are released unread.
  if (out.pEvents != nullptr) out.pEvents->Release();
  ComPtr<IMFSample> sample;
  if (provides_samples_) {
    // The encoder handed over its reference. Not through ComPtr::Attach: mingw-w64's Attach
    // adds a reference of its own, which leaked every encoded sample.
    sample = out.pSample;
    if (out.pSample != nullptr) out.pSample->Release();
  } else {
    sample = own;
  }
  // On a format change the first offered output type is re-applied. Nothing is returned; the
  // encoded data comes with a later output event.
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    ComPtr<IMFMediaType> type;
    if (SUCCEEDED(transform_->GetOutputAvailableType(0, 0, type.GetAddressOf())) && type) {
      (void)transform_->SetOutputType(0, type.Get(), 0);
    }
    return std::optional<EncodedUnit>{};
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::optional<EncodedUnit>{};
  if (FAILED(hr)) return com_error("ProcessOutput", hr);
  // A successful call may still leave no sample, which counts as no output rather than an error.
  if (!sample) return std::optional<EncodedUnit>{};

  ComPtr<IMFMediaBuffer> contiguous;
  HRESULT step = sample->ConvertToContiguousBuffer(contiguous.GetAddressOf());
  if (FAILED(step)) return com_error({}, step);
  if (!contiguous) return com_error({}, E_POINTER);
  BYTE* data = nullptr;
  DWORD max_length = 0;
  DWORD length = 0;
  step = contiguous->Lock(&data, &max_length, &length);
  if (FAILED(step)) return com_error({}, step);
  EncodedUnit unit;
  // The compressed bytes are copied out while locked, so the sample and its buffer can be released
  // on return.
  unit.bytes.assign(data, data + length);
  (void)contiguous->Unlock();
  UINT32 clean_point = 0;
  // A unit is a key frame if the encoder marked it a clean point, or if parsing its bytes for this
  // codec finds one.
  unit.key_frame =
      (SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) &&
       clean_point != 0) ||
      is_keyframe(params_.codec, unit.bytes);
  // Each output is counted as one returned picture, freeing a ring slot. The count never goes
  // below zero.
  if (in_flight_ > 0) --in_flight_;
  return std::optional<EncodedUnit>{std::move(unit)};
}

Result<EncodedUnit> MfEncoder::encode(const Picture& picture, std::int64_t timestamp_100ns,
                                      bool force_key_frame, bool letterbox, float sdr_white) {
  ID3D11Texture2D* texture = picture_texture(picture);
  if (texture == nullptr) return Error{"Sin textura de entrada"};
  // The request applies to whatever picture the encoder takes next, normally this one.
  if (force_key_frame && codec_api_) {
    set_codec_value(codec_api_.Get(), CODECAPI_AVEncVideoForceKeyFrame, VT_UI4, 1);
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // The route decides from the picture's light, the output kind and the presence of the pass
  // whether the shader pass runs and which light the processor is told.
  const PictureRoute route = picture_route(texture_light(desc.Format), hdr_, hdr_pass_.has_value());
  if (route.hdr_to_sdr_pass) {
    auto sdr = run_hdr_pass(texture, sdr_white);
    if (!sdr) return sdr.error();
    texture = *sdr;
  }

  // Drive the encoder by its events. This call's picture goes in at the first input request
  // that finds a free input texture, and only once; the call returns with the first output
  // after that (possibly an earlier picture's). A second input request before any output means
  // the encoder holds pictures back: after one frame interval the call returns empty and the
  // output comes with a later call. Every wait is bounded.
  using Clock = std::chrono::steady_clock;
  // The sample duration is in 100 ns units, so dividing by 10 gives microseconds: a duration of
  // 166,666 units gives a 16,666 µs wait.
  const auto frame_interval =
      std::chrono::microseconds(encoder_sample_duration_100ns(params_.fps) / 10);
  auto stuck_at = Clock::now() + kStuckAfter;
  std::optional<Clock::time_point> give_up_at;
  bool fed = false;
  int idle_rounds = 0;
  for (;;) {
    // The picture is converted and fed only once per call, and only when the encoder has asked for
    // input and a ring slot is free.
    if (!fed && need_input_ > 0 && in_flight_ < kInputRing) {
      const std::size_t slot = next_slot_;
      if (Status converted = convert(texture, route.conversion_input, slot, letterbox); !converted) {
        return converted.error();
      }
      if (Status given = feed(slot, timestamp_100ns); !given) return given.error();
      next_slot_ = (next_slot_ + 1) % kInputRing;
      ++in_flight_;
      --need_input_;
      fed = true;
    }
    // Outputs that arrived before feeding wait in ready_ and are returned, oldest first, only once
    // this call's picture is in.
    if (fed && !ready_.empty()) {
      EncodedUnit unit = std::move(ready_.front());
      ready_.pop_front();
      return unit;
    }
    // A fresh input request after feeding means the encoder wants more pictures before it emits
    // one. After one frame interval, an empty unit is returned.
    if (fed && need_input_ > 0) {
      if (!give_up_at) give_up_at = Clock::now() + frame_interval;
      if (Clock::now() >= *give_up_at) return EncodedUnit{};
    }

    ComPtr<IMFMediaEvent> event;
    // Polls without blocking so the frame-interval and stuck deadlines can be checked between
    // events.
    const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      // Two seconds with no event at all marks the encoder as stuck. The flag stays set, so the
      // caller can replace the encoder.
      if (Clock::now() >= stuck_at) {
        stopped_answering_ = true;
        return Error{"El codificador no respondió en " +
                     std::to_string(kStuckAfter.count()) + " ms"};
      }
      // Yield briefly first (an encoder answers within a few milliseconds), then sleep.
      if (++idle_rounds < 200) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    if (FAILED(hr)) return com_error({}, hr);
    if (!event) return com_error({}, E_POINTER);
    idle_rounds = 0;
    // Any event, of whatever type, counts as an answer and pushes the stuck deadline back by
    // kStuckAfter.
    stuck_at = Clock::now() + kStuckAfter;
    MediaEventType type = MEUnknown;
    // An event whose type cannot be read is dropped, and the loop goes on waiting.
    if (FAILED(event->GetType(&type))) continue;
    if (type == METransformNeedInput) {
      ++need_input_;
    } else if (type == METransformHaveOutput) {
      auto output = take_output();
      if (!output) return output.error();
      // Outputs are queued rather than returned here, so an output that arrives before feeding is
      // not handed back ahead of this call's picture.
      if (*output) ready_.push_back(std::move(**output));
    }
  }
}

}  // namespace

// Loads Media Foundation for the calling thread first, since every mf() call in the encoder relies
// on that having succeeded.
Result<std::unique_ptr<VideoEncoder>> create_hw_encoder(const std::shared_ptr<GpuDevice>& device,
                                                        const EncoderParams& params) {
  if (auto loaded = media_foundation_for_thread(); !loaded) return loaded.error();
  if (!device) return Error{"Sin dispositivo D3D11"};
  auto encoder = std::make_unique<MfEncoder>(device, params);
  if (Status created = encoder->create(); !created) return created.error();
  return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

// Checks only that some hardware encoder takes NV12 for the codec. It considers neither the
// adapter nor P010 input, so HDR support is not covered by a true answer.
bool hw_encoder_available(std::uint8_t codec) {
  if (!media_foundation_for_thread()) return false;
  EnumResult found;
  return SUCCEEDED(enumerate(MFVideoFormat_NV12, output_subtype(codec), found)) &&
         found.count > 0;
}

}  // namespace kq
