/*
 * Turns enumerated CaptureDeviceEntry records into the settings page's list and its JSON, and
 * picks the index of the device a stream opens; list_webcams feeds the platform's enumeration into
 * the list.
 */
#include "webcam/webcam_devices.h"

namespace kq {

std::vector<WebcamInfo> webcam_list_from_entries(const std::vector<CaptureDeviceEntry>& entries) {
  std::vector<WebcamInfo> list;
  for (const CaptureDeviceEntry& entry : entries) {
    // An unreadable entry discards even the readable entries gathered before it.
    if (!entry.readable) return {};
    if (entry.name.empty()) continue;
    list.push_back(WebcamInfo{entry.link.empty() ? entry.name : entry.link, entry.name});
  }
  return list;
}

Result<std::size_t> choose_webcam(const std::vector<CaptureDeviceEntry>& entries,
                                  const std::string& wanted) {
  if (entries.empty()) return Error{"No se detectó ninguna webcam conectada"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CaptureDeviceEntry& entry = entries[i];
    if (!entry.readable) return Error{entry.error.empty() ? "No se pudo elegir webcam" : entry.error};
    // An exact match returns before later entries are checked: with A readable and B unreadable,
    // wanting "A" gives 0, while an empty `wanted` matches nothing and reaches B's error.
    if (!wanted.empty() && (entry.link == wanted || entry.name == wanted)) return i;
  }
  // No match and no unreadable entry fall back to the first device.
  return std::size_t{0};
}

JsonValue webcam_list_json(const std::vector<WebcamInfo>& list) {
  JsonValue out = JsonValue::array();
  for (const WebcamInfo& cam : list) {
    JsonValue item = JsonValue::object();
    item.append_member("id", cam.id);
    item.append_member("name", cam.name);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<WebcamInfo> list_webcams() { return webcam_list_from_entries(enumerate_capture_devices()); }

}  // namespace kq
