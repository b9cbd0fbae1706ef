// Linux: the first DRM card's (or render node's) vendor, device and driver from sysfs, named
// through the pci.ids database when it is installed; the monitors of the X server's RandR
// list, in the order the capture side numbers them (monitor_index).
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/wide.h"
#include "encode/encoder.h"
#include "capture/gpu_device.h"
#include "capture/x11_device_linux.h"
#include "encode/hw_encoder.h"
#include "web/system_info.h"

namespace kq {

namespace {

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first graphics adapter the kernel lists (a card, else a render node) and its name; the
// hardware does not change while the program runs, so it is looked up once.
struct GpuFacts {
  std::string name = kDefaultGpuName;
  bool nvidia = false;
};

GpuFacts find_gpu() {
  GpuFacts facts;
  std::error_code ec;
  std::vector<std::string> nodes;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    const std::string node = entry.path().filename().string();
    // "card0" and "renderD128", not the connectors ("card0-HDMI-A-1").
    if ((node.rfind("card", 0) == 0 || node.rfind("renderD", 0) == 0) && node.find('-') == std::string::npos) {
      nodes.push_back(node);
    }
  }
  std::sort(nodes.begin(), nodes.end());  // cards before render nodes
  for (const std::string& node : nodes) {
    const std::filesystem::path device = std::filesystem::path("/sys/class/drm") / node / "device";
    DrmAdapter adapter{read_line(device / "vendor"), read_line(device / "device"), {}};
    if (adapter.vendor.empty()) continue;
    adapter.driver = std::filesystem::read_symlink(device / "driver", ec).filename().string();
    if (ec) adapter.driver.clear();
    std::string pci_ids;
    for (const char* database : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
      if (Result<std::string> text = read_file(database)) {
        pci_ids = std::move(*text);
        break;
      }
    }
    facts.name = drm_adapter_name(adapter, pci_ids);
    facts.nvidia = adapter.vendor == "0x10de";
    break;
  }
  return facts;
}

}  // namespace

JsonValue gpu_info_json() {
  static const GpuFacts gpu_facts = find_gpu();
  const std::string& name = gpu_facts.name;
  const bool nvidia = gpu_facts.nvidia;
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
  auto device = open_x11_device(nullptr);
  if (!device) return list;
  xcb_connection_t* connection = (*device)->connection;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return list;
  std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> version(
      xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr), &std::free);
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return list;
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
      xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, (*device)->screen->root, 1), nullptr),
      &std::free);
  if (!reply) return list;
  std::uint32_t index = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    MonitorFacts facts;
    facts.index = index++;
    facts.left = it.data->x;
    facts.top = it.data->y;
    facts.right = static_cast<std::int64_t>(it.data->x) + it.data->width;
    facts.bottom = static_cast<std::int64_t>(it.data->y) + it.data->height;
    std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> name(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, it.data->name), nullptr), &std::free);
    if (name) {
      facts.friendly_name = utf8_lossy(std::string(xcb_get_atom_name_name(name.get()),
                                                   static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))));
    }
    list.push_back(monitor_json(facts));
  }
  return list;
}

}  // namespace kq
