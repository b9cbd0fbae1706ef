// WASAPI and the MMDevice API: endpoints, sessions, shared-mode capture (endpoint, loopback and
// per-application loopback) and playback.
#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <wrl/client.h>

#include <chrono>
#include <cstring>
#include <string>
#include <variant>

#include "audio/activation_handler_win.h"
#include "audio/audio_devices.h"
#include "audio/audio_source.h"
#include "audio/one_shot.h"
#include "kq/core/wide.h"
#include "kq/os_error.h"

namespace kq {

namespace {

using Microsoft::WRL::ComPtr;

// Flags and records that the cross toolchain's headers do not carry, as the platform defines them.
constexpr DWORD kStreamLoopback = 0x00020000;
constexpr DWORD kStreamSrcDefaultQuality = 0x08000000;
constexpr DWORD kStreamAutoConvertPcm = 0x80000000;
// REFERENCE_TIME counts 100-ns units. 1000000 × 100 ns = 100 ms is requested for channel capture,
// and 800000 = 80 ms for return capture and playback. Both are the buffer durations passed to
// Initialize.
constexpr REFERENCE_TIME kCaptureBuffer = 1000000;   // 100 ms
constexpr REFERENCE_TIME kReturnBuffer = 800000;     // 80 ms

// This mirrors the activation parameter layout that the per-application activation reads from a
// blob. The static_assert keeps its size at the 12 bytes that blob is given.
enum KqActivationType : int { kActivationDefault = 0, kActivationProcessLoopback = 1 };
enum KqLoopbackMode : int { kIncludeTargetTree = 0, kExcludeTargetTree = 1 };
struct KqProcessLoopbackParams {
  DWORD TargetProcessId;
  KqLoopbackMode ProcessLoopbackMode;
};
struct KqActivationParams {
  KqActivationType ActivationType;
  KqProcessLoopbackParams ProcessLoopbackParams;
};
static_assert(sizeof(KqActivationParams) == 12, "AUDIOCLIENT_ACTIVATION_PARAMS is 12 bytes");

using ActivateAudioInterfaceAsyncFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                                       IActivateAudioInterfaceCompletionHandler*,
                                                       IActivateAudioInterfaceAsyncOperation**);

// The class id passed to CoCreateInstance in make_enumerator, and the property key read for each
// endpoint's display name in list_audio_endpoints.
const CLSID kClsidMMDeviceEnumerator = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The text of a failing call: the thread's error information when the call left one, else the
// system's message, then the code.
std::string audio_error_text(HRESULT hr) {
  std::string message;
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over and clears the thread's error object, so only the first text built
  // after a failure can include it. S_FALSE means none was set.
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      // A BSTR carries its own length, so SysStringLen bounds the view. The lossy conversion keeps
      // malformed UTF-16 from losing the whole message.
      message = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(description), SysStringLen(description)));
      SysFreeString(description);
    }
    info->Release();
  }
  // Fallback when no description was found or it was empty.
  if (message.empty()) message = os_error_message(static_cast<int>(hr));
  return hresult_text(static_cast<std::uint32_t>(hr), message);
}

// The prefix names the failing step, e.g. "Init WASAPI: " followed by the text audio_error_text
// builds.
Error audio_error(const char* prefix, HRESULT hr) { return Error{std::string(prefix) + audio_error_text(hr)}; }

// Every entry point reaches this through make_enumerator. The result is discarded, so a thread
// already in a COM apartment simply continues in it.
void join_mta() { (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// Takes ownership of a COM-allocated string and frees it. Text that is not valid UTF-16 yields an
// empty string rather than a partial one.
std::string take_co_task_string(LPWSTR text) {
  if (text == nullptr) return {};
  auto strict = utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
  CoTaskMemFree(text);
  return strict ? *strict : std::string();
}

// The fixed format for return, per-application capture and playback: 48000 frames/s × 4-byte
// frames (2 channels × 2 bytes) = 192000 bytes/s. nBlockAlign is that 4-byte frame.
WAVEFORMATEX stream_format() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.nAvgBytesPerSec = 192000;
  f.nBlockAlign = 4;
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  return f;
}

CaptureFormat format_of(const WAVEFORMATEX* f) {
  std::uint32_t sub = 0;
  // A cbSize of at least 22 means the extensible fields follow. Only then is the subformat's first
  // GUID field read; otherwise sub stays 0.
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    sub = ext->SubFormat.Data1;
  }
  return capture_format_from_wave(f->wFormatTag, f->nChannels, f->nSamplesPerSec, f->wBitsPerSample, sub);
}

// Wraps an initialized IAudioClient. start() must succeed before drain() is called, because drain
// uses the capture service that start() obtains.
class WasapiSource final : public AudioSource {
 public:
  WasapiSource(ComPtr<IAudioClient> client, CaptureFormat format) : client_(std::move(client)), format_(format) {}
  // Stops only if Start succeeded; the ComPtr members then release both clients.
  ~WasapiSource() override {
    if (started_) client_->Stop();
  }

  Status start() {
    HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture_.GetAddressOf()));
    if (FAILED(hr)) return Error{audio_error_text(hr)};
    hr = client_->Start();
    if (FAILED(hr)) return Error{audio_error_text(hr)};
    started_ = true;
    return ok_status();
  }

  CaptureFormat format() const override { return format_; }

  // Loops until GetNextPacketSize reports 0, so one call empties everything queued. Any failing
  // call ends the loop with its error, leaving later packets for the next call.
  Status drain(const std::function<void(const CapturedBuffer&)>& sink) override {
    UINT32 next = 0;
    HRESULT hr = capture_->GetNextPacketSize(&next);
    if (FAILED(hr)) return Error{audio_error_text(hr)};
    while (next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return Error{audio_error_text(hr)};
      CapturedBuffer buffer;
      buffer.data = data;
      buffer.frames = frames;
      // A null pointer also counts as silent, so the sink is told not to read it. frames still
      // carries the length of the silence.
      buffer.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
      sink(buffer);
      // Release follows the sink, so the sink must be done with buffer.data before it returns.
      // After this the memory belongs to the capture client again.
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return Error{audio_error_text(hr)};
      hr = capture_->GetNextPacketSize(&next);
      if (FAILED(hr)) return Error{audio_error_text(hr)};
    }
    return ok_status();
  }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  CaptureFormat format_;
  bool started_ = false;
};

Result<ComPtr<IMMDeviceEnumerator>> make_enumerator() {
  join_mta();
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(enumerator.GetAddressOf()));
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  return enumerator;
}

// An empty id, or one that fails to resolve, falls back to the flow's default endpoint in the
// console role. A call that succeeds without a device is reported as E_POINTER.
Result<ComPtr<IMMDevice>> endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const std::string& id) {
  ComPtr<IMMDevice> device;
  if (!id.empty()) {
    const std::u16string wide = utf8_to_utf16(id);
    if (SUCCEEDED(enumerator->GetDevice(reinterpret_cast<LPCWSTR>(wide.c_str()), device.GetAddressOf())) && device) {
      return device;
    }
    // Clears anything GetDevice left behind, so GetDefaultAudioEndpoint writes into an empty
    // ComPtr.
    device.Reset();
  }
  HRESULT hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.GetAddressOf());
  if (FAILED(hr) || !device) return Error{audio_error_text(FAILED(hr) ? hr : E_POINTER)};
  return device;
}

Result<ComPtr<IAudioClient>> activate_client(IMMDevice* device) {
  ComPtr<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.GetAddressOf()));
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  return client;
}

// ---- Per-application activation ----

Result<ComPtr<IAudioClient>> activate_process_loopback(AudioChannelKind kind, const std::string& target) {
  // With no matching process, this returns the waiting text. failed_capture_state compares against
  // that exact text to show the channel as waiting rather than failed.
  const auto pid = resolve_target_process(target);
  if (!pid) return Error{waiting_for_app_text(target)};

  // Resolved once per process through a static. If the module or export is missing it stays null,
  // and every later call reports ERROR_PROC_NOT_FOUND.
  static const ActivateAudioInterfaceAsyncFn activate = [] {
    // From the system folder only: the program may run elevated.
    HMODULE module = LoadLibraryExW(L"Mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module == nullptr ? nullptr
                             : reinterpret_cast<ActivateAudioInterfaceAsyncFn>(
                                   reinterpret_cast<void*>(GetProcAddress(module, "ActivateAudioInterfaceAsync")));
  }();
  if (activate == nullptr) {
    return Error{"ActivateAudioInterfaceAsync: " + audio_error_text(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND))};
  }

  KqActivationParams params{};
  params.ActivationType = kActivationProcessLoopback;
  params.ProcessLoopbackParams.TargetProcessId = *pid;
  // app_include captures the target process tree. Every other kind reaching here
  // (device_exclude_app) captures the device while excluding that tree.
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      kind == AudioChannelKind::app_include ? kIncludeTargetTree : kExcludeTargetTree;
  PROPVARIANT variant;
  PropVariantInit(&variant);
  variant.vt = VT_BLOB;
  variant.blob.cbSize = sizeof params;
  // The blob points at params in this frame, which stays alive for the whole activate call below.
  variant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  // The handler owns the sender. It fills it with either the activated client or the failing
  // HRESULT when activation completes.
  auto [sender, receiver] = OneShot<ActivationResult>::make();
  IActivateAudioInterfaceCompletionHandler* handler = make_activation_handler(std::move(sender));
  IActivateAudioInterfaceAsyncOperation* operation = nullptr;
  HRESULT hr = activate(L"VAD\\Process_Loopback", __uuidof(IAudioClient), &variant,
                        handler, &operation);
  // On an immediate failure there is no completion to wait for, so both references are dropped
  // here.
  if (FAILED(hr) || operation == nullptr) {
    handler->Release();
    if (operation != nullptr) operation->Release();
    return Error{"ActivateAudioInterfaceAsync: " + audio_error_text(FAILED(hr) ? hr : E_POINTER)};
  }
  // Waits at most 3 seconds. An empty result means no completion arrived, and the fixed timeout
  // text is returned.
  auto result = receiver.wait_for(std::chrono::seconds(3));
  operation->Release();
  handler->Release();
  if (!result) return Error{"Timeout activando captura por app"};
  if (auto* failed = std::get_if<HRESULT>(&*result)) return Error{"Audio por app: " + audio_error_text(*failed)};
  return std::get<ComPtr<IAudioClient>>(std::move(*result));
}

// size_ is the device buffer size in frames from GetBufferSize. write never queues more than the
// currently free part of it.
class WasapiPlayback final : public AudioPlayback {
 public:
  WasapiPlayback(ComPtr<IAudioClient> client, ComPtr<IAudioRenderClient> render, UINT32 size)
      : client_(std::move(client)), render_(std::move(render)), size_(size) {}
  ~WasapiPlayback() override { client_->Stop(); }

  std::size_t write(std::span<const std::int16_t> samples) override {
    UINT32 padding = 0;
    UINT32 room = size_;
    // Free room is buffer size minus queued padding, e.g. 3840 − 1000 = 2840 frames. If padding
    // cannot be read, the whole buffer is assumed free.
    if (SUCCEEDED(client_->GetCurrentPadding(&padding))) room = padding > size_ ? 0 : size_ - padding;
    // Two samples make one stereo frame, and an odd trailing sample is ignored. With 2840 frames
    // free and 10000 samples (5000 frames) offered, 2840 are written and 2160 dropped.
    const std::size_t frames = std::min<std::size_t>(room, samples.size() / 2);
    if (frames == 0) return 0;
    BYTE* data = nullptr;
    if (FAILED(render_->GetBuffer(static_cast<UINT32>(frames), &data)) || data == nullptr) return 0;
    // Copies 4 bytes per frame, matching stream_format's block align.
    std::memcpy(data, samples.data(), frames * 4);
    render_->ReleaseBuffer(static_cast<UINT32>(frames), 0);
    return frames;
  }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  UINT32 size_;
};

}  // namespace

// The enumerator is made first on every path, which also runs join_mta before either activation
// path.
Result<std::unique_ptr<AudioSource>> open_channel_source(AudioChannelKind kind, const std::string& target) {
  auto enumerator = make_enumerator();
  if (!enumerator) return enumerator.error();

  if (kind == AudioChannelKind::app_include || kind == AudioChannelKind::device_exclude_app) {
    auto client = activate_process_loopback(kind, target);
    if (!client) return client.error();
    // Per-application capture requests the fixed 48 kHz stereo 16-bit format with conversion
    // flags, so the recorded CaptureFormat is that fixed one rather than a queried mix.
    WAVEFORMATEX format = stream_format();
    HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                       kStreamLoopback | kStreamSrcDefaultQuality | kStreamAutoConvertPcm,
                                       kCaptureBuffer, 0, &format, nullptr);
    if (FAILED(hr)) return audio_error("Init loopback proceso: ", hr);
    auto source = std::make_unique<WasapiSource>(std::move(*client), CaptureFormat{48000, 2, 16, SampleType::pcm});
    Status started = source->start();
    if (!started) return started.error();
    return std::unique_ptr<AudioSource>(std::move(source));
  }

  // device_loopback records what a playback endpoint plays (eRender plus the loopback flag). The
  // remaining kinds capture from a recording endpoint with no flags.
  const EDataFlow flow = kind == AudioChannelKind::device_loopback ? eRender : eCapture;
  auto device = endpoint(enumerator->Get(), flow, target);
  if (!device) return device.error();
  auto client = activate_client(device->Get());
  if (!client) return client.error();
  WAVEFORMATEX* mix = nullptr;
  HRESULT hr = (*client)->GetMixFormat(&mix);
  if (FAILED(hr) || mix == nullptr) return Error{audio_error_text(FAILED(hr) ? hr : E_POINTER)};
  // The format is derived before the mix buffer is freed below. Initialize then uses the device's
  // own mix format unchanged.
  const CaptureFormat format = format_of(mix);
  hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flow == eRender ? kStreamLoopback : 0, kCaptureBuffer, 0, mix, nullptr);
  CoTaskMemFree(mix);
  if (FAILED(hr)) return audio_error("Init WASAPI: ", hr);
  auto source = std::make_unique<WasapiSource>(std::move(*client), format);
  Status started = source->start();
  if (!started) return started.error();
  return std::unique_ptr<AudioSource>(std::move(source));
}

Result<std::unique_ptr<AudioSource>> open_return_capture() {
  auto enumerator = make_enumerator();
  if (!enumerator) return enumerator.error();
  // The empty id makes endpoint choose the default playback device. The shorter 80 ms buffer is
  // requested here.
  auto device = endpoint(enumerator->Get(), eRender, std::string());
  if (!device) return device.error();
  auto client = activate_client(device->Get());
  if (!client) return client.error();
  WAVEFORMATEX format = stream_format();
  HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                     kStreamLoopback | kStreamSrcDefaultQuality | kStreamAutoConvertPcm,
                                     kReturnBuffer, 0, &format, nullptr);
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  auto source = std::make_unique<WasapiSource>(std::move(*client), CaptureFormat{48000, 2, 16, SampleType::pcm});
  Status started = source->start();
  if (!started) return started.error();
  return std::unique_ptr<AudioSource>(std::move(source));
}

Result<std::unique_ptr<AudioPlayback>> open_playback(const std::string& device_id) {
  auto enumerator = make_enumerator();
  if (!enumerator) return enumerator.error();
  auto device = endpoint(enumerator->Get(), eRender, device_id);
  if (!device) return device.error();
  auto client = activate_client(device->Get());
  if (!client) return client.error();
  WAVEFORMATEX format = stream_format();
  HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamAutoConvertPcm | kStreamSrcDefaultQuality,
                                     kReturnBuffer, 0, &format, nullptr);
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  // The buffer size can only be read after Initialize. WasapiPlayback uses it to compute free room
  // on each write.
  UINT32 size = 0;
  hr = (*client)->GetBufferSize(&size);
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  ComPtr<IAudioRenderClient> render;
  hr = (*client)->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(render.GetAddressOf()));
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  // Started before being handed out, so the first write is played straight away. The destructor
  // stops it.
  hr = (*client)->Start();
  if (FAILED(hr)) return Error{audio_error_text(hr)};
  return std::unique_ptr<AudioPlayback>(std::make_unique<WasapiPlayback>(std::move(*client), std::move(render), size));
}

// Failures yield an empty or partial list rather than an error, and only active endpoints of the
// chosen flow are listed.
std::vector<AudioEndpointInfo> list_audio_endpoints(EndpointFlow which) {
  std::vector<AudioEndpointInfo> out;
  auto enumerator = make_enumerator();
  if (!enumerator) return out;
  const EDataFlow flow = which == EndpointFlow::render ? eRender : eCapture;
  // The default endpoint's id, compared with each endpoint's id to set is_default. It stays empty
  // when the default cannot be read.
  std::string default_id;
  ComPtr<IMMDevice> default_device;
  if (SUCCEEDED((*enumerator)->GetDefaultAudioEndpoint(flow, eConsole, default_device.GetAddressOf())) && default_device) {
    LPWSTR id = nullptr;
    if (SUCCEEDED(default_device->GetId(&id))) default_id = take_co_task_string(id);
  }
  ComPtr<IMMDeviceCollection> devices;
  UINT count = 0;
  if (FAILED((*enumerator)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.GetAddressOf())) ||
      FAILED(devices->GetCount(&count))) {
    return out;
  }
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(devices->Item(i, device.GetAddressOf())) || !device) continue;
    AudioEndpointInfo info;
    LPWSTR id = nullptr;
    if (SUCCEEDED(device->GetId(&id))) info.id = take_co_task_string(id);
    ComPtr<IPropertyStore> store;
    PROPVARIANT value;
    PropVariantInit(&value);
    // If the store or the value cannot be read, the fallback name is used. A value that is not a
    // wide string leaves the name empty.
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf())) &&
        SUCCEEDED(store->GetValue(kFriendlyName, &value))) {
      if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
        info.name = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(value.pwszVal)));
      }
      // Frees the string the property store allocated inside value.
      PropVariantClear(&value);
    } else {
      info.name = kEndpointFallbackName;
    }
    info.is_default = info.id == default_id;
    out.push_back(std::move(info));
  }
  return out;
}

// Walks the sessions of every active playback endpoint without merging, so a process playing on
// two endpoints yields two entries.
std::vector<AudioSessionEntry> list_audio_sessions() {
  std::vector<AudioSessionEntry> out;
  auto enumerator = make_enumerator();
  if (!enumerator) return out;
  ComPtr<IMMDeviceCollection> devices;
  UINT count = 0;
  if (FAILED((*enumerator)->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.GetAddressOf())) ||
      FAILED(devices->GetCount(&count))) {
    return out;
  }
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(devices->Item(i, device.GetAddressOf())) || !device) continue;
    ComPtr<IAudioSessionManager2> manager;
    if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(manager.GetAddressOf())))) {
      continue;
    }
    ComPtr<IAudioSessionEnumerator> sessions;
    int session_count = 0;
    if (FAILED(manager->GetSessionEnumerator(sessions.GetAddressOf())) || FAILED(sessions->GetCount(&session_count))) continue;
    for (int s = 0; s < session_count; ++s) {
      ComPtr<IAudioSessionControl> control;
      if (FAILED(sessions->GetSession(s, control.GetAddressOf())) || !control) continue;
      AudioSessionState state;
      // Expired sessions and the system-sounds session are skipped. Inactive sessions are kept
      // with active set to false.
      if (FAILED(control->GetState(&state)) || state == AudioSessionStateExpired) continue;
      ComPtr<IAudioSessionControl2> control2;
      if (FAILED(control.As(&control2))) continue;
      if (control2->IsSystemSoundsSession() == S_OK) continue;
      DWORD pid = 0;
      // A pid that cannot be read is reported as 0.
      if (FAILED(control2->GetProcessId(&pid))) pid = 0;
      AudioSessionEntry entry;
      entry.pid = pid;
      entry.active = state == AudioSessionStateActive;
      LPWSTR name = nullptr;
      if (SUCCEEDED(control->GetDisplayName(&name))) entry.display_name = take_co_task_string(name);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace kq
