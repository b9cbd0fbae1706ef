// The Windows camera list: Media Foundation activation objects (faked here, each holding only a
// friendly name and a symbolic link) turned into the page's list, and the real enumeration run
// under this system.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <mferror.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "webcam/mf_webcam_win.h"

namespace {

// An activation object with string attributes only; every other call answers E_NOTIMPL. COM
// interfaces have no virtual destructor: the object deletes itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeActivate final : public IMFActivate {
 public:
  // A null name or link leaves that attribute unset, so reading it answers MF_E_ATTRIBUTENOTFOUND;
  // this is how the cases model a device whose name or link cannot be read.
  FakeActivate(const wchar_t* name, const wchar_t* link) {
    if (name != nullptr) texts_[MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME] = name;
    if (link != nullptr) texts_[MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK] = link;
  }
  // Counts objects made by make and not yet destroyed. Each case expects it back at 0, which shows
  // that every reference handed to the code under test was released.
  static std::atomic<int> alive;

  // IUnknown, IMFAttributes and IMFActivate all answer with the same pointer and add a reference,
  // as COM requires. Any other interface gets null and E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAttributes) || riid == __uuidof(IMFActivate)) {
      *out = static_cast<IMFActivate*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count is kept in a local before delete this, because the object must not be touched once
  // it is freed.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Copies the text and its terminator into CoTaskMemAlloc memory, which the caller must free with
  // CoTaskMemFree; the length excludes the terminator. For example, L"Cam" copies 4 wchar_t and
  // reports length 3.
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
    auto found = texts_.find(key);
    if (found == texts_.end()) return MF_E_ATTRIBUTENOTFOUND;
    const std::size_t bytes = (found->second.size() + 1) * sizeof(wchar_t);
    *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*value, found->second.c_str(), bytes);
    *length = static_cast<UINT32>(found->second.size());
    return S_OK;
  }

  // Every method from here on answers E_NOTIMPL, so only reads made through GetAllocatedString can
  // succeed in the code under test.
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID, MF_ATTRIBUTE_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID, REFPROPVARIANT, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID, UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID, double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID, GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetString(REFGUID, LPWSTR, UINT32, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID, UINT8*, UINT32, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID, UINT8**, UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID, REFIID, LPVOID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID, UINT64) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID, REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetString(REFGUID, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID, const UINT8*, UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockStore() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockStore() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32, GUID*, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShutdownObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }

 private:
  // Private, so only Release can destroy the object; each destruction brings alive one step closer
  // to 0.
  ~FakeActivate() { --alive; }
  struct GuidLess {
    // GUID has no operator<. Comparing the raw bytes gives a strict weak order, which lets a GUID
    // key the std::map.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
  };
  std::map<GUID, std::wstring, GuidLess> texts_;
  // Starts at 1: this is the reference that make returns to the caller.
  std::atomic<ULONG> refs_{1};

 public:
  // Counts the object as alive before it is built, matching the decrement in the destructor.
  static FakeActivate* make(const wchar_t* name, const wchar_t* link) {
    ++alive;
    return new FakeActivate(name, link);
  }
};
#pragma GCC diagnostic pop
std::atomic<int> FakeActivate::alive{0};

using List = std::vector<kq::WebcamInfo>;

// Fake activation objects are run through the same two steps as a real enumeration, and each case
// is checked for the page's list and for reference leaks.
TEST(WebcamMediaFoundation, ActivationObjectsBecomeThePagesList) {
  struct Case {
    const char* what;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> devices;  // {name, link}; {0, 0}: none
    // When true, a null pointer is appended after the devices, which stands for an entry that
    // cannot be read.
    bool with_null;
    List expected;
  };
  // The first case also checks text conversion: the UTF-16 name with U+00E1 must come out as the
  // UTF-8 bytes C3 A1.
  const std::vector<Case> cases = {
      {"names and links, in enumeration order",
       {{L"C\u00E1mara HD", L"\\\\?\\usb#vid_046d&pid_0825#1"}, {L"OBS Virtual Camera", L"\\\\?\\root#image#0000"}},
       false,
       List{{"\\\\?\\usb#vid_046d&pid_0825#1", "C\xC3\xA1mara HD"}, {"\\\\?\\root#image#0000", "OBS Virtual Camera"}}},
      {"a link that cannot be read: the name is the id", {{L"Cam", nullptr}}, false, List{{"Cam", "Cam"}}},
      {"a device without a name is left out", {{nullptr, L"\\\\?\\usb#x"}, {L"Cam", L"l"}}, false, List{{"l", "Cam"}}},
      {"an unreadable device empties the list", {{L"Cam", L"l"}}, true, List{}},
  };
  for (const Case& c : cases) {
    std::vector<IMFActivate*> sources;
    // The test never releases these references itself. alive can only return to 0 if devices,
    // which leaves scope at the end of the inner block, releases each one.
    for (const auto& [name, link] : c.devices) sources.push_back(FakeActivate::make(name, link));
    // The null pointer is counted in the size passed on, so the entry is seen as unreadable rather
    // than missing.
    if (c.with_null) sources.push_back(nullptr);
    {
      kq::MfCaptureDevices devices =
          kq::capture_devices_from_activates(sources.data(), static_cast<UINT32>(sources.size()));
      EXPECT_EQ(kq::webcam_list_from_entries(devices.entries), c.expected) << c.what;
      // One slot is kept per source, including the null one, so the count always equals the number
      // passed in.
      EXPECT_EQ(devices.activates.size(), sources.size());
    }
    // Checked after the inner block, once devices has been destroyed.
    EXPECT_EQ(FakeActivate::alive.load(), 0) << c.what << ": every reference is released";
  }
}

TEST(WebcamMediaFoundation, SystemEnumerationRunsAndAnswersAList) {
  auto api = kq::mf_webcam_api();
  // A system without Media Foundation skips the test instead of failing, and the reason is shown.
  if (!api) GTEST_SKIP() << "Media Foundation is not available here: " << api.error_text();
  // This system may have no camera at all (wine has none): only a clean answer is asked for.
  const std::vector<kq::WebcamInfo> list = kq::list_webcams();
  // Nameless devices are left out of the list, so every listed camera must have a name.
  for (const kq::WebcamInfo& cam : list) EXPECT_FALSE(cam.name.empty());
}

}  // namespace

#endif
