// The per-application activation's completion handler as COM sees it: the interfaces it answers
// (one identity whatever face is asked, E_NOINTERFACE and a null pointer for any other), its
// reference count across faces, the marshaler and the weak reference, and the sending end
// that goes with its last reference.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>
#include <objidl.h>
#include <oaidl.h>
#include <unknwn.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/activation_handler_win.h"

namespace kq {
namespace {

// The handler's count as its own AddRef and Release tell it.
ULONG count_of(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

IUnknown* identity_of(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)))) {
    return nullptr;
  }
  identity->Release();
  return identity;
}

// The sending end is gone: the receiver stops waiting at once instead of at its time limit.
bool sender_gone(OneShot<ActivationResult>::Receiver& receiver) {
  const auto start = std::chrono::steady_clock::now();
  const bool nothing = !receiver.wait_for(std::chrono::seconds(20)).has_value();
  return nothing && std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
}

class AudioActivationHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto [sender, receiver] = OneShot<ActivationResult>::make();
    receiver_.emplace(std::move(receiver));
    handler_ = make_activation_handler(std::move(sender));
  }
  void TearDown() override { CoUninitialize(); }

  IActivateAudioInterfaceCompletionHandler* handler_ = nullptr;
  std::optional<OneShot<ActivationResult>::Receiver> receiver_;
};

TEST_F(AudioActivationHandler, AnswersItsInterfacesWithOneIdentityAndNothingElse) {
  ASSERT_NE(handler_, nullptr);
  EXPECT_EQ(count_of(handler_), 1u);
  IUnknown* identity = identity_of(handler_);
  ASSERT_NE(identity, nullptr);

  struct Answered {
    const char* name;
    IID iid;
    bool is_identity;  // the very identity pointer (its other faces are other pointers)
  };
  const Answered answered[] = {
      {"IUnknown", __uuidof(IUnknown), true},
      {"IInspectable", __uuidof(IInspectable), true},
      {"IAgileObject", kIidAgileObject, true},
      {"IActivateAudioInterfaceCompletionHandler", __uuidof(IActivateAudioInterfaceCompletionHandler),
       false},
      {"IMarshal", __uuidof(IMarshal), false},
      {"IWeakReferenceSource", kIidWeakReferenceSource, false},
  };
  for (const Answered& a : answered) {
    void* face = nullptr;
    ASSERT_EQ(handler_->QueryInterface(a.iid, &face), S_OK) << a.name;
    ASSERT_NE(face, nullptr) << a.name;
    auto* unknown = static_cast<IUnknown*>(face);
    // Each answer adds one reference to the one count of the object.
    EXPECT_EQ(count_of(handler_), 2u) << a.name;
    EXPECT_EQ(count_of(unknown), 2u) << a.name;
    if (a.is_identity) {
      EXPECT_EQ(face, identity) << a.name;
    }
    // Every face leads back to the same identity and to every other face.
    EXPECT_EQ(identity_of(unknown), identity) << a.name;
    for (const Answered& other : answered) {
      void* again = nullptr;
      EXPECT_EQ(unknown->QueryInterface(other.iid, &again), S_OK) << a.name << " -> " << other.name;
      if (again != nullptr) static_cast<IUnknown*>(again)->Release();
    }
    EXPECT_EQ(unknown->Release(), 1u) << a.name;
  }

  struct Refused {
    const char* name;
    IID iid;
  };
  const Refused refused[] = {
      {"IDispatch", __uuidof(IDispatch)},
      {"IClassFactory", __uuidof(IClassFactory)},
      {"IStream", __uuidof(IStream)},
      {"IAudioClient", __uuidof(IAudioClient)},
      {"IActivateAudioInterfaceAsyncOperation", __uuidof(IActivateAudioInterfaceAsyncOperation)},
      {"IWeakReference", kIidWeakReference},
      {"a made-up interface", {0x6b1e5f3a, 0x1c2d, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}}},
  };
  for (const Refused& r : refused) {
    void* face = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(handler_->QueryInterface(r.iid, &face), E_NOINTERFACE) << r.name;
    EXPECT_EQ(face, nullptr) << r.name;
    EXPECT_EQ(count_of(handler_), 1u) << r.name;
  }
  EXPECT_EQ(handler_->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
  EXPECT_EQ(count_of(handler_), 1u);

  EXPECT_EQ(handler_->Release(), 0u);
  EXPECT_TRUE(sender_gone(*receiver_));
}

TEST_F(AudioActivationHandler, InspectableOperationsAndReferencesAcrossFaces) {
  IInspectable* inspectable = nullptr;
  ASSERT_EQ(handler_->QueryInterface(__uuidof(IInspectable), reinterpret_cast<void**>(&inspectable)), S_OK);
  ULONG count = 7;
  IID* iids = reinterpret_cast<IID*>(0x1234);
  EXPECT_EQ(inspectable->GetIids(&count, &iids), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(iids, nullptr);
  EXPECT_EQ(inspectable->GetIids(nullptr, &iids), E_POINTER);
  EXPECT_EQ(inspectable->GetIids(&count, nullptr), E_POINTER);
  HSTRING name = reinterpret_cast<HSTRING>(0x1234);
  EXPECT_EQ(inspectable->GetRuntimeClassName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(inspectable->GetRuntimeClassName(nullptr), E_POINTER);
  TrustLevel level = PartialTrust;
  EXPECT_EQ(inspectable->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, BaseTrust);
  EXPECT_EQ(inspectable->GetTrustLevel(nullptr), E_POINTER);

  // One count for both faces: each AddRef and Release tells the new count, whichever face.
  EXPECT_EQ(inspectable->AddRef(), 3u);
  EXPECT_EQ(handler_->AddRef(), 4u);
  EXPECT_EQ(inspectable->Release(), 3u);
  EXPECT_EQ(handler_->Release(), 2u);
  EXPECT_EQ(inspectable->Release(), 1u);
  // A completion without an operation sends nothing; the channel is still open.
  EXPECT_EQ(handler_->ActivateCompleted(nullptr), S_OK);
  EXPECT_FALSE(receiver_->wait_for(std::chrono::milliseconds(0)).has_value());
  // The last reference, from the other face, frees the object and its sending end.
  EXPECT_EQ(handler_->Release(), 0u);
  EXPECT_TRUE(sender_gone(*receiver_));
}

// Through its marshaler the handler is agile: a single-threaded apartment that unmarshals it
// gets the object itself, not a proxy, and calls it directly.
TEST_F(AudioActivationHandler, AnotherApartmentGetsTheObjectItself) {
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IActivateAudioInterfaceCompletionHandler),
                                                  handler_, &stream),
            S_OK);
  void* unmarshalled = nullptr;
  HRESULT hr = E_FAIL;
  std::thread other([&] {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    hr = CoGetInterfaceAndReleaseStream(stream, __uuidof(IActivateAudioInterfaceCompletionHandler),
                                        &unmarshalled);
    if (SUCCEEDED(hr)) static_cast<IUnknown*>(unmarshalled)->Release();
    CoUninitialize();
  });
  other.join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(unmarshalled, static_cast<void*>(handler_));
  EXPECT_EQ(handler_->Release(), 0u);
  EXPECT_TRUE(sender_gone(*receiver_));
}

// A weak reference resolves to a new strong reference while the handler lives, adds none of its
// own, outlives the handler and then resolves to null.
TEST_F(AudioActivationHandler, WeakReferenceResolvesWhileTheHandlerLives) {
  IWeakReferenceSource* source = nullptr;
  ASSERT_EQ(handler_->QueryInterface(kIidWeakReferenceSource, reinterpret_cast<void**>(&source)), S_OK);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetWeakReference(nullptr), E_POINTER);
  IWeakReference* weak = nullptr;
  ASSERT_EQ(source->GetWeakReference(&weak), S_OK);
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ(source->Release(), 1u);
  EXPECT_EQ(count_of(handler_), 1u);  // the weak reference holds no strong one

  // The weak reference is an object of its own.
  void* face = nullptr;
  EXPECT_EQ(weak->QueryInterface(kIidWeakReference, &face), S_OK);
  EXPECT_EQ(face, weak);
  if (face != nullptr) weak->Release();
  face = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(weak->QueryInterface(kIidWeakReferenceSource, &face), E_NOINTERFACE);
  EXPECT_EQ(face, nullptr);

  IInspectable* strong = nullptr;
  ASSERT_EQ(weak->Resolve(__uuidof(IActivateAudioInterfaceCompletionHandler), &strong), S_OK);
  EXPECT_EQ(static_cast<void*>(strong), static_cast<void*>(handler_));
  EXPECT_EQ(count_of(handler_), 2u);
  if (strong != nullptr) strong->Release();
  IInspectable* none = reinterpret_cast<IInspectable*>(0x1234);
  EXPECT_EQ(weak->Resolve(__uuidof(IDispatch), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(count_of(handler_), 1u);

  EXPECT_EQ(handler_->Release(), 0u);
  EXPECT_TRUE(sender_gone(*receiver_));
  strong = reinterpret_cast<IInspectable*>(0x1234);
  EXPECT_EQ(weak->Resolve(__uuidof(IUnknown), &strong), S_OK);
  EXPECT_EQ(strong, nullptr);
  EXPECT_EQ(weak->Release(), 0u);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
