#include "audio/activation_handler_win.h"

#include <objbase.h>

#include <atomic>
#include <memory>
#include <utility>

namespace kq {
namespace {

using Microsoft::WRL::ComPtr;

class AudioActivationHandler;

// The handler's strong count, in a block of its own that weak references keep after the handler
// is gone. Once the count is 0 it never rises again, so the handler is reached only while it lives.
struct HandlerLife {
  std::atomic<ULONG> strong{1};
  AudioActivationHandler* handler = nullptr;  // valid while `strong` is above 0

  // A new strong reference, unless the handler is gone.
  bool acquire() {
    ULONG count = strong.load();
    while (count != 0 && !strong.compare_exchange_weak(count, count + 1)) {
    }
    return count != 0;
  }
};

// The completion handler the platform calls (on any thread) when the activation is done. It
// hands the client over through a one-slot channel; a late completion finds no receiver and
// its client is released. COM objects are freed through Release, never through a base pointer.
// Its identity is the IInspectable face.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class AudioActivationHandler final : public IActivateAudioInterfaceCompletionHandler,
                                     public IInspectable,
                                     public IWeakReferenceSource {
 public:
  AudioActivationHandler(OneShot<ActivationResult>::Sender sender, std::shared_ptr<HandlerLife> life)
      : life_(std::move(life)), sender_(std::move(sender)) {
    life_->handler = this;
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
    } else if (iid == kIidWeakReferenceSource) {
      *out = static_cast<IWeakReferenceSource*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++life_->strong; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --life_->strong;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** reference) override;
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
  std::shared_ptr<HandlerLife> life_;  // the reference count
  OneShot<ActivationResult>::Sender sender_;
  ComPtr<IUnknown> marshaler_;
};

// A weak reference to the handler: an object of its own that keeps only the count's block.
class HandlerWeakReference final : public IWeakReference {
 public:
  explicit HandlerWeakReference(std::shared_ptr<HandlerLife> life) : life_(std::move(life)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != __uuidof(IUnknown) && iid != kIidWeakReference) return E_NOINTERFACE;
    *out = static_cast<IWeakReference*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

  // The asked interface of the handler while it lives; null (and S_OK) once it is gone.
  HRESULT STDMETHODCALLTYPE Resolve(REFIID iid, IInspectable** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!life_->acquire()) return S_OK;
    AudioActivationHandler* handler = life_->handler;
    const HRESULT hr = handler->QueryInterface(iid, reinterpret_cast<void**>(object));
    handler->Release();
    return hr;
  }

 private:
  ~HandlerWeakReference() = default;
  std::atomic<ULONG> count_{1};
  std::shared_ptr<HandlerLife> life_;
};
#pragma GCC diagnostic pop

HRESULT AudioActivationHandler::GetWeakReference(IWeakReference** reference) {
  if (reference == nullptr) return E_POINTER;
  *reference = new HandlerWeakReference(life_);
  return S_OK;
}

}  // namespace

IActivateAudioInterfaceCompletionHandler* make_activation_handler(
    OneShot<ActivationResult>::Sender sender) {
  return new AudioActivationHandler(std::move(sender), std::make_shared<HandlerLife>());
}

}  // namespace kq
