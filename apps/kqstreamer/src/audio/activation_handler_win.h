// The completion handler through which the system hands over the per-application loopback
// client after ActivateAudioInterfaceAsync: an agile COM object (any thread may call it) that
// sends the client, or the error, through a one-slot channel to the thread that waits for it.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <inspectable.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <variant>

#include "audio/one_shot.h"

namespace kq {

// What the handler sends: the activated client, or the failing result code.
using ActivationResult = std::variant<Microsoft::WRL::ComPtr<IAudioClient>, HRESULT>;

// Weak references as the platform defines them (weakreference.h; the cross toolchain's headers
// lack it): a weak reference resolves to a new strong reference while its object lives, and to
// null (with S_OK) once it is gone.
inline constexpr IID kIidWeakReference = {
    0x00000037, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID kIidWeakReferenceSource = {
    0x00000038, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The marker of objects that any thread may call.
inline constexpr IID kIidAgileObject = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct IWeakReference : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID iid, IInspectable** object) = 0;
};
struct IWeakReferenceSource : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** reference) = 0;
};
#pragma GCC diagnostic pop

// A new handler holding `sender`, with one reference, the caller's (released with Release).
// It answers IUnknown, IInspectable and IAgileObject with its identity,
// IActivateAudioInterfaceCompletionHandler with its completion face, IMarshal through the
// free-threaded marshaler and IWeakReferenceSource with a weak-reference source; nothing else.
// When its last reference goes, the sending end goes with it; weak references to it then
// resolve to null.
IActivateAudioInterfaceCompletionHandler* make_activation_handler(
    OneShot<ActivationResult>::Sender sender);

}  // namespace kq
