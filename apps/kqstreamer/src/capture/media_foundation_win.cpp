/*
 * Loads Media Foundation's entry points from system DLLs once per process and starts it.
 * media_foundation returns the function table, or the error kept from that first load.
 * media_foundation_for_thread first calls CoInitializeEx for the calling thread.
 */
#include "capture/media_foundation_win.h"

#include <mutex>
#include <string>

#include "kq/os_error.h"
#include "base/system_library_win.h"

namespace kq {

namespace {

constexpr const char* kMissing = "Media Foundation no está disponible en este Windows";

template <class Fn>
bool bind(HMODULE module, const char* name, Fn& slot) {
  // A null module leaves the slot null, so a missing DLL reads like a missing function.
  FARPROC address = module ? GetProcAddress(module, name) : nullptr;
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return slot != nullptr;
}

struct Loaded {
  MediaFoundationApi api;
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded loaded;
  HMODULE mfplat = load_system_library(L"mfplat.dll");
  if (mfplat == nullptr) {
    loaded.error = make_error(kMissing, "mfplat.dll: " + last_os_error_text()).text;
    return loaded;
  }
  MediaFoundationApi& api = loaded.api;
  // Every function is tried; missing holds the last one not found, which is named in the error.
  const char* missing = nullptr;
  if (!bind(mfplat, "MFStartup", api.startup)) missing = "MFStartup";
  if (!bind(mfplat, "MFShutdown", api.shutdown)) missing = "MFShutdown";
  if (!bind(mfplat, "MFTEnumEx", api.enum_transforms)) missing = "MFTEnumEx";
  if (!bind(mfplat, "MFCreateMediaType", api.create_media_type)) missing = "MFCreateMediaType";
  if (!bind(mfplat, "MFCreateAttributes", api.create_attributes)) missing = "MFCreateAttributes";
  if (!bind(mfplat, "MFCreateDXGIDeviceManager", api.create_dxgi_device_manager)) missing = "MFCreateDXGIDeviceManager";
  if (!bind(mfplat, "MFCreateDXGISurfaceBuffer", api.create_dxgi_surface_buffer)) missing = "MFCreateDXGISurfaceBuffer";
  if (!bind(mfplat, "MFCreateSample", api.create_sample)) missing = "MFCreateSample";
  if (!bind(mfplat, "MFCreateMemoryBuffer", api.create_memory_buffer)) missing = "MFCreateMemoryBuffer";
  if (missing != nullptr) {
    loaded.error = make_error(kMissing, std::string("mfplat.dll sin ") + missing).text;
    return loaded;
  }
  // The device enumeration and source reader slots are optional: they stay null when their DLL or
  // function is missing, and loading still succeeds.
  bind(load_system_library(L"mf.dll"), "MFEnumDeviceSources", api.enum_device_sources);
  bind(load_system_library(L"mfreadwrite.dll"), "MFCreateSourceReaderFromMediaSource",
       api.create_source_reader_from_media_source);
  // Startup runs once; its failure is stored, and every later call returns that same error.
  const HRESULT started = api.startup(MF_VERSION, MFSTARTUP_LITE);
  if (FAILED(started)) {
    loaded.error = make_error(kMissing, hresult_text(static_cast<std::uint32_t>(started), "MFStartup")).text;
  }
  return loaded;
}

}  // namespace

Result<const MediaFoundationApi*> media_foundation() {
  // A function-local static is initialised once, even when first called from several threads at
  // the same time.
  static const Loaded loaded = load();  // loaded once, kept for the life of the process
  if (!loaded.error.empty()) return Error{loaded.error};
  return &loaded.api;
}

Result<const MediaFoundationApi*> media_foundation_for_thread() {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return media_foundation();
}

}  // namespace kq
