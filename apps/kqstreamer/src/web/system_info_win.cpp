// Windows: adapter 0 and every output through DXGI, friendly monitor names through the display
// configuration.
#include <windows.h>
#include <dxgi1_6.h>

#include <cwchar>
#include <map>
#include <vector>
#include <string>

#include "kq/ascii.h"
#include "kq/core/wide.h"
#include "encode/encoder.h"
#include "encode/hw_encoder.h"
#include "web/system_info.h"

namespace kq {

namespace {

// Holds one COM reference and releases it when the holder leaves scope. out() passes the slot to a
// creating call, which fills it with a reference the holder then owns.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

using CreateFactory = HRESULT(WINAPI*)(REFIID, void**);

// Returns false when dxgi.dll or its CreateDXGIFactory1 entry cannot be found, or when the factory
// call fails. gpu_info_json then keeps kDefaultGpuName, and monitors_json returns an empty list.
bool create_factory(Released<IDXGIFactory1>& factory) {
  // From the system folder only: the program may run elevated.
  HMODULE dxgi = LoadLibraryExW(L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dxgi) return false;
  auto create = reinterpret_cast<CreateFactory>(
      reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
  if (!create) return false;
  return SUCCEEDED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.out())));
}

// Reads a fixed-size wide array up to its first NUL or its capacity, whichever comes first, so a
// full array without a terminator is not read past; for example, capacity 32 bounds DXGI's
// DeviceName.
std::string text_of(const wchar_t* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return from_wide(std::wstring_view(text, n));
}

// Strips spaces, tabs and line ends at both ends: "  DISPLAY1 " becomes "DISPLAY1", and an
// all-blank text becomes empty.
std::string trimmed(std::string text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Maps each active display path's GDI source name, lower-cased, to its monitor's friendly name;
// monitors_json lower-cases DXGI's DeviceName the same way to find the entry. Any failure gives an
// empty map, which only costs the friendly names.
std::map<std::string, std::string> friendly_names() {
  std::map<std::string, std::string> names;
  UINT32 path_count = 0, mode_count = 0;
  // The sizes come first so the path and mode arrays can be allocated for QueryDisplayConfig.
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) {
    return names;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(),
                         nullptr) != ERROR_SUCCESS) {
    return names;
  }
  // QueryDisplayConfig writes back how many paths it filled, which can be fewer than were
  // allocated.
  paths.resize(path_count);
  for (const auto& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof(source);
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    // A path is skipped when either its source name or its target name cannot be read or is blank.
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    std::string gdi = trimmed(text_of(source.viewGdiDeviceName, CCHDEVICENAME));
    if (gdi.empty()) continue;
    DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
    target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    target.header.size = sizeof(target);
    target.header.adapterId = path.targetInfo.adapterId;
    target.header.id = path.targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) continue;
    std::string friendly = trimmed(text_of(target.monitorFriendlyDeviceName, 64));
    if (friendly.empty()) continue;
    // When two paths share one source, the friendly name of the last one listed is kept.
    names[ascii_lower(gdi)] = friendly;
  }
  return names;
}

}  // namespace

// Describes adapter 0 only, the first one DXGI enumerates. Without a factory or adapter, the name
// stays kDefaultGpuName and is_nvidia stays false; the encoder flags are queried either way.
JsonValue gpu_info_json() {
  std::string name = kDefaultGpuName;
  bool nvidia = false;
  Released<IDXGIFactory1> factory;
  if (create_factory(factory)) {
    Released<IDXGIAdapter1> adapter;
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(factory->EnumAdapters1(0, adapter.out())) && SUCCEEDED(adapter->GetDesc1(&desc))) {
      name = text_of(desc.Description, 128);
      // The same vendor number the shared naming code turns into "NVIDIA" as "10de".
      nvidia = desc.VendorId == 0x10DE;
    }
  }
  JsonValue gpu = JsonValue::object();
  gpu.append_member("gpu_name", name);
  gpu.append_member("is_nvidia", nvidia);
  gpu.append_member("hevc", hw_encoder_available(kCodecHevc));
  gpu.append_member("h264", hw_encoder_available(kCodecH264));
  gpu.append_member("av1", hw_encoder_available(kCodecAv1));
  return gpu;
}

JsonValue monitors_json() {
  JsonValue list = JsonValue::array();
  // Friendly names are gathered once, before the DXGI walk, and then looked up per output.
  auto names = friendly_names();
  Released<IDXGIFactory1> factory;
  if (!create_factory(factory)) return list;
  std::uint32_t index = 0;
  // Adapters, and within each adapter its outputs, are walked in DXGI order until the first index
  // that fails, which ends that list.
  for (UINT a = 0;; ++a) {
    Released<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, adapter.out()))) break;
    for (UINT o = 0;; ++o) {
      Released<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, output.out()))) break;
      DXGI_OUTPUT_DESC desc{};
      // An output whose description fails is skipped without using up an index, so indices stay 0,
      // 1, 2 and so on over the listed monitors.
      if (FAILED(output->GetDesc(&desc))) continue;
      MonitorFacts facts;
      facts.index = index;
      facts.left = desc.DesktopCoordinates.left;
      facts.top = desc.DesktopCoordinates.top;
      facts.right = desc.DesktopCoordinates.right;
      facts.bottom = desc.DesktopCoordinates.bottom;
      // Trimmed and lower-cased to match the keys friendly_names built.
      std::string device = ascii_lower(trimmed(text_of(desc.DeviceName, 32)));
      if (auto found = names.find(device); found != names.end()) facts.friendly_name = found->second;
      Released<IDXGIOutput6> output6;
      DXGI_OUTPUT_DESC1 desc1{};
      // HDR needs IDXGIOutput6; when that interface or GetDesc1 is unavailable, hdr stays false.
      if (SUCCEEDED(output->QueryInterface(__uuidof(IDXGIOutput6), reinterpret_cast<void**>(output6.out()))) &&
          SUCCEEDED(output6->GetDesc1(&desc1))) {
        // Only the HDR10 colour space (PQ G2084 with BT.2020 primaries) counts as HDR.
        facts.hdr = desc1.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
      }
      list.push_back(monitor_json(facts));
      ++index;
    }
  }
  return list;
}

}  // namespace kq
