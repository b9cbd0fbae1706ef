/*
 * Gives the webcam code its Media Foundation functions and its capture-device list. load_api
 * copies the needed entry points out of the shared loader, and mf_webcam_api hands out that copy
 * or its error. MfThreadScope brings up COM and Media Foundation for the current thread and undoes
 * only what succeeded. enumerate_mf_capture_devices lists video-capture devices, and
 * capture_devices_from_activates pairs each activation object with its name and link.
 * enumerate_capture_devices runs the listing inside its own MfThreadScope and keeps only the
 * entries.
 */
#include "webcam/mf_webcam_win.h"

#include <mutex>

#include "kq/core/wide.h"
#include "capture/gpu_device_win.h"
#include "capture/media_foundation_win.h"

namespace kq {
namespace {

struct LoadedApi {
  MfWebcamApi api;
  std::string error;
};

// The webcam's functions from the program's one Media Foundation loader.
LoadedApi load_api() {
  LoadedApi loaded;
  auto mf = media_foundation();
  if (!mf) {
    loaded.error = mf.error_text();
    return loaded;
  }
  const MediaFoundationApi& m = **mf;
  // Only these two entry points are checked, and each error names the DLL it comes from.
  if (m.enum_device_sources == nullptr) loaded.error = "Falta mf.dll";
  else if (m.create_source_reader_from_media_source == nullptr) loaded.error = "Falta mfreadwrite.dll";
  if (!loaded.error.empty()) return loaded;
  MfWebcamApi& a = loaded.api;
  a.startup = m.startup;
  a.shutdown = m.shutdown;
  a.create_attributes = m.create_attributes;
  a.create_media_type = m.create_media_type;
  a.enum_device_sources = m.enum_device_sources;
  a.create_source_reader = m.create_source_reader_from_media_source;
  return loaded;
}

// A string attribute as UTF-8, empty when it cannot be read.
std::string attribute_text(IMFAttributes* attributes, const GUID& key) {
  WCHAR* value = nullptr;
  UINT32 length = 0;
  if (FAILED(attributes->GetAllocatedString(key, &value, &length)) || value == nullptr) return {};
  std::string text = from_wide(std::wstring_view(value, length));
  CoTaskMemFree(value);
  return text;
}

}  // namespace

Result<const MfWebcamApi*> mf_webcam_api() {
  // Loaded on first use and kept, so a failed load is never retried and every later call returns
  // the same error.
  static const LoadedApi loaded = load_api();
  if (!loaded.error.empty()) return Error{loaded.error};
  return &loaded.api;
}

MfThreadScope::MfThreadScope() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, meaning COM was already set up on this thread, also counts as success and still needs
  // its own CoUninitialize.
  com_ = SUCCEEDED(hr);
  // Media Foundation is started only when the functions loaded, and the destructor shuts it down
  // only if this start succeeded.
  if (auto api = mf_webcam_api()) mf_ = SUCCEEDED((*api)->startup(MF_VERSION, MFSTARTUP_LITE));
}

MfThreadScope::~MfThreadScope() {
  if (mf_) {
    if (auto api = mf_webcam_api()) (void)(*api)->shutdown();
  }
  if (com_) CoUninitialize();
}

Result<MfCaptureDevices> enumerate_mf_capture_devices() {
  auto api = mf_webcam_api();
  if (!api) return api.error();
  Microsoft::WRL::ComPtr<IMFAttributes> attributes;
  HRESULT hr = (*api)->create_attributes(attributes.GetAddressOf(), 1);
  if (FAILED(hr)) return com_error({}, hr);
  if (!attributes) return Error{"Sin IMFAttributes"};
  // Restricts the enumeration to video capture devices.
  hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                           MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  if (FAILED(hr)) return com_error({}, hr);

  IMFActivate** sources = nullptr;
  UINT32 count = 0;
  hr = (*api)->enum_device_sources(attributes.Get(), &sources, &count);
  if (FAILED(hr)) return com_error({}, hr);
  MfCaptureDevices devices = capture_devices_from_activates(sources, count);
  // Frees only the array; each element's reference has already been taken over or released in
  // capture_devices_from_activates.
  CoTaskMemFree(sources);
  return devices;
}

MfCaptureDevices capture_devices_from_activates(IMFActivate** sources, UINT32 count) {
  MfCaptureDevices devices;
  for (UINT32 i = 0; i < count; ++i) {
    // Takes over the enumeration's reference. Not through ComPtr::Attach: mingw-w64's Attach
    // adds a reference of its own, which would keep every device object alive for good.
    Microsoft::WRL::ComPtr<IMFActivate> activate = sources[i];
    // Copying into the ComPtr added a reference; releasing the enumeration's own leaves exactly
    // one, owned by activate.
    if (sources[i] != nullptr) sources[i]->Release();
    CaptureDeviceEntry entry;
    // A null slot still gets an entry, marked unreadable, so activates and entries stay
    // index-aligned.
    if (!activate) {
      entry.readable = false;
      entry.error = "No se pudo leer el dispositivo de captura";
    } else {
      entry.name = attribute_text(activate.Get(), MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
      entry.link =
          attribute_text(activate.Get(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    }
    devices.activates.push_back(std::move(activate));
    devices.entries.push_back(std::move(entry));
  }
  return devices;
}

std::vector<CaptureDeviceEntry> enumerate_capture_devices() {
  MfThreadScope scope;
  auto devices = enumerate_mf_capture_devices();
  // Any failure gives an empty list; the activation objects are released when devices goes out of
  // scope.
  if (!devices) return {};
  return std::move(devices->entries);
}

}  // namespace kq
