/*
 * Builds the shared pieces of the system description. pci_number normalises sysfs PCI numbers,
 * pci_ids_names looks them up in the pci.ids text, and drm_adapter_name combines both into the GPU
 * line. monitor_display_name and monitor_json turn one MonitorFacts into the picker's label and
 * its JSON entry.
 */
#include "web/system_info.h"

#include <utility>

namespace kq {

namespace {

// A rectangle's side as an unsigned length. An empty or inverted side (to at or before from) gives
// 0 instead of a wrapped huge value.
std::uint64_t span(std::int64_t from, std::int64_t to) {
  return to > from ? static_cast<std::uint64_t>(to - from) : 0;
}

// A PCI number as pci.ids writes it: four lower-case hex digits without "0x".
std::string pci_number(std::string_view text) {
  // For example, "0x10DE\n" becomes "10de": the prefix is dropped, reading stops at the line end,
  // and only A to F are lowered (by adding 32), while other characters pass unchanged.
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") text.remove_prefix(2);
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ') break;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
  }
  return out;
}

// The names of a vendor and one of its devices in pci.ids ("vvvv  Name", then "\tdddd  Name"
// lines below it); empty where not listed.
std::pair<std::string, std::string> pci_ids_names(std::string_view pci_ids, const std::string& vendor,
                                                  const std::string& device) {
  std::pair<std::string, std::string> names;
  bool in_vendor = false;
  while (!pci_ids.empty()) {
    const std::size_t end = pci_ids.find('\n');
    std::string_view line = pci_ids.substr(0, end);
    pci_ids.remove_prefix(end == std::string_view::npos ? pci_ids.size() : end + 1);
    // Blank and comment lines are skipped. A line without a leading tab is a vendor line, so once
    // the wanted vendor has been seen, the next vendor line ends the search.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      if (in_vendor) break;
      // The name starts at column 6, after four digits and two spaces; for vendor "10de", a line
      // "10de  X" gives "X".
      if (line.size() > 6 && line.substr(0, 4) == vendor && line.substr(4, 2) == "  ") {
        in_vendor = true;
        names.first = std::string(line.substr(6));
      }
      continue;
    }
    // A second tab marks a subsystem line, which is skipped. A device name starts at column 7,
    // after the tab, four digits and two spaces. An unlisted vendor scans to the end and leaves
    // both names empty.
    if (in_vendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device && line.substr(5, 2) == "  ") {
      names.second = std::string(line.substr(7));
      break;
    }
  }
  return names;
}

}  // namespace

std::string drm_adapter_name(const DrmAdapter& adapter, std::string_view pci_ids) {
  const std::string vendor = pci_number(adapter.vendor);
  const auto [vendor_name, device_name] = pci_ids_names(pci_ids, vendor, pci_number(adapter.device));
  // Three vendor numbers get a short maker name in place of the database's vendor text. For
  // example, vendor "0x1002" with device listed as "D" and driver "amdgpu" gives "AMD D (amdgpu)";
  // an unlisted vendor "0xabcd" with no driver gives "GPU abcd".
  std::string name = vendor == "10de"   ? "NVIDIA"
                     : vendor == "1002" ? "AMD"
                     : vendor == "8086" ? "Intel"
                     : !vendor_name.empty() ? vendor_name
                                            : "GPU " + vendor;
  if (!device_name.empty()) name += " " + device_name;
  if (!adapter.driver.empty()) name += " (" + adapter.driver + ")";
  return name;
}

std::string monitor_display_name(const MonitorFacts& facts) {
  std::string tags = std::to_string(span(facts.left, facts.right)) + "\xC3\x97" +  // ×
                     std::to_string(span(facts.top, facts.bottom));
  const std::string separator = " \xC2\xB7 ";  // " · "
  // Only the monitor whose top-left corner is the desktop origin is tagged; its size plays no
  // part.
  if (facts.left == 0 && facts.top == 0) tags += separator + "principal";
  if (facts.hdr) tags += separator + "HDR";
  // The label counts from 1, while the JSON "index" stays 0-based.
  std::string name = "Monitor " + std::to_string(facts.index + 1);
  if (!facts.friendly_name.empty()) name += ": " + facts.friendly_name;
  return name + " (" + tags + ")";
}

JsonValue monitor_json(const MonitorFacts& facts) {
  JsonValue value = JsonValue::object();
  value.append_member("index", JsonValue::from_u64(facts.index));
  value.append_member("name", monitor_display_name(facts));
  value.append_member("width", JsonValue::from_u64(span(facts.left, facts.right)));
  value.append_member("height", JsonValue::from_u64(span(facts.top, facts.bottom)));
  value.append_member("hdr", facts.hdr);
  return value;
}

}  // namespace kq
