#include "audio/activation_handler_win.h"

#include <objbase.h>

#include <atomic>
#include <utility>

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

// The completion handler the platform calls (on any thread) when the activation is done. It
// hands the client over through a one-slot channel; a late completion finds no receiver and
// its client is released. COM objects are freed through Release, never through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class AudioActivationHandler final : public IActivateAudioInterfaceCompletionHandler, public IInspectable {
 public:
  explicit AudioActivationHandler(OneShot<ActivationResult>::Sender sender) : sender_(std::move(sender)) {
    (void)CoCreateFreeThreadedMarshaler(static_cast<IInspectable*>(this), marshaler_.GetAddressOf());
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == kIidAgileObject) {
      *out = static_cast<IInspectable*>(this);
    } else if (iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (iid == __uuidof(IMarshal) && marshaler_) {
      return marshaler_->QueryInterface(iid, out);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override {
    if (operation == nullptr) return S_OK;
    HRESULT result = S_OK;
    IUnknown* unknown = nullptr;
    HRESULT hr = operation->GetActivateResult(&result, &unknown);
    ActivationResult outcome = S_OK;
    if (FAILED(hr)) {
      outcome = hr;
    } else if (FAILED(result)) {
      outcome = result;
    } else if (unknown == nullptr) {
      outcome = HRESULT_FROM_WIN32(GetLastError());
    } else {
      ComPtr<IAudioClient> client;
      if (SUCCEEDED(unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(client.GetAddressOf()))) && client) {
        outcome = std::move(client);
      } else {
        outcome = E_POINTER;
      }
    }
    if (unknown != nullptr) unknown->Release();
    // With the capture thread gone the result, and its client, are released here.
    sender_.send(std::move(outcome));
    return S_OK;
  }

 private:
  ~AudioActivationHandler() = default;
  std::atomic<ULONG> count_{1};
  OneShot<ActivationResult>::Sender sender_;
  ComPtr<IUnknown> marshaler_;
};
#pragma GCC diagnostic pop

}  // namespace

IActivateAudioInterfaceCompletionHandler* make_activation_handler(
    OneShot<ActivationResult>::Sender sender) {
  return new AudioActivationHandler(std::move(sender));
}

}  // namespace kq
