// The video capture devices of this computer as the settings page lists them, and the choice of
// the camera a stream opens. The system's enumeration (Media Foundation on Windows, V4L2 capture
// nodes on Linux) is turned into CaptureDeviceEntry records; the rules below work on those.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kq/json.h"
#include "kq/result.h"

namespace kq {

struct WebcamInfo {
  std::string id;    // the device's link (Windows: symbolic link; Linux: its /dev path)
  std::string name;  // the friendly name (Linux: the driver's card name)

  bool operator==(const WebcamInfo&) const = default;
};

// One enumerated device as the system gave it; unreadable texts are empty.
struct CaptureDeviceEntry {
  std::string name;
  std::string link;
  bool readable = true;  // false: the device's attribute store could not be had
  std::string error;     // the system's text when not readable
};

// The list for the settings page: devices in enumeration order, nameless ones left out, the
// link as id (the name when there is no link). One unreadable device empties the whole list.
std::vector<WebcamInfo> webcam_list_from_entries(const std::vector<CaptureDeviceEntry>& entries);

// The device a stream opens: the first whose link or name equals `wanted` exactly, else the
// first device. Errors: "No se detectó ninguna webcam conectada" (no device), the system's
// text of an unreadable device met on the way, "No se pudo elegir webcam".
Result<std::size_t> choose_webcam(const std::vector<CaptureDeviceEntry>& entries,
                                  const std::string& wanted);

// [{"id": ..., "name": ...}, ...] in list order.
JsonValue webcam_list_json(const std::vector<WebcamInfo>& list);

// This computer's cameras; empty on any failure.
std::vector<WebcamInfo> list_webcams();

// The system's enumeration as entries (empty when it cannot run).
std::vector<CaptureDeviceEntry> enumerate_capture_devices();

}  // namespace kq
