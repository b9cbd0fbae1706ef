// The parts of GET /api/state that describe this computer: its graphics adapter with the
// hardware encoders it offers ("gpu"), and its monitors for the capture picker ("monitors").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

// The GPU line when no graphics adapter is found.
#ifdef _WIN32
inline constexpr const char* kDefaultGpuName = "GPU Windows";
#else
inline constexpr const char* kDefaultGpuName = "GPU no detectada";
#endif

// What the Linux build knows of a graphics adapter from /sys/class/drm: the PCI vendor and
// device numbers ("0x10de", "0x2484") and the kernel driver's name ("nvidia", "amdgpu", ...).
struct DrmAdapter {
  std::string vendor;
  std::string device;
  std::string driver;
};

// The adapter's name for the GPU line: the maker ("NVIDIA", "AMD", "Intel", else the vendor's
// name in `pci_ids` or "GPU " and its number), the device's name in `pci_ids` (the pci.ids
// database's text) when listed, and the driver in brackets.
std::string drm_adapter_name(const DrmAdapter& adapter, std::string_view pci_ids);

// {"gpu_name","is_nvidia","hevc","h264","av1"}: adapter 0's description and vendor, and whether
// the device's encoder exists per codec (hw_encoder_available).
JsonValue gpu_info_json();

// [{"index","name","width","height","hdr"}] in the system's adapter and output order.
JsonValue monitors_json();

struct MonitorFacts {
  std::uint32_t index = 0;
  std::string friendly_name;  // empty when unknown
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool hdr = false;
};

// "Monitor 1: DELL U2720Q (2560×1440 · principal · HDR)": the number, the friendly name when
// known, then the size, "principal" for the monitor at the desktop origin and "HDR".
std::string monitor_display_name(const MonitorFacts& facts);

// The monitor's entry of "monitors".
JsonValue monitor_json(const MonitorFacts& facts);

}  // namespace kq
