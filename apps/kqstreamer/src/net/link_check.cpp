/*
 * Works out this computer's local IPv4 address and the state of its active link. local_ipv4 asks
 * the routing table through a connected UDP socket and falls back to the interface list. The
 * adapter description is compact JSON, either from query_active_adapter or built from sysfs by
 * adapter_json_from_sysfs. network_info_from_adapter_query turns that JSON into a NetworkInfo with
 * a Wi-Fi or slow-link warning. The helpers above it trim Unicode white space and read speed
 * numbers leniently.
 */
#include "net/link_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "kq/ascii.h"
#include "kq/net/socket.h"
#include "net/local_interfaces.h"

namespace kq {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Length of the UTF-8 white-space character at the front of `text` (Unicode White_Space), or
// 0 when it starts with something else.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  // ASCII space and the controls tab through carriage return (0x09 to 0x0D) are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0 are the only two-byte white-space characters.
  if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    // cp is only used once the lead byte is 1110xxxx and both followers are continuation bytes.
    // For example, E3 80 80 gives 0x3000, so 3 is returned.
    unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
          cp == 0x202F || cp == 0x205F || cp == 0x3000) {
        return 3;
      }
    }
  }
  // Four-byte characters, any other character and malformed bytes all give 0.
  return 0;
}

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  // Trailing: scan from the front, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = white_space_at(text.substr(i));
    if (n == 0) {
      // Stepping one byte at a time is enough, because a continuation byte never starts a
      // white-space match. A multi-byte character is therefore passed whole, and `end` lands after
      // its last byte.
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  // For example, a tab, then "10 Gbps", then a no-break space becomes "10 Gbps".
  return text.substr(0, end);
}

std::string_view first_word(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  std::size_t i = 0;
  while (i < text.size() && white_space_at(text.substr(i)) == 0) ++i;
  // Stops at the first white space, so "2.5 Gbps" yields "2.5".
  return text.substr(0, i);
}

// A decimal number as the system's number reader takes it: optional sign, digits with an
// optional point and exponent, or inf/infinity/nan.
std::optional<double> parse_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  bool negative = false;
  if (word[0] == '+' || word[0] == '-') {
    negative = word[0] == '-';
    word.remove_prefix(1);
    // A doubled sign such as "+-5" is refused. The sign is applied after parsing, so from_chars
    // only ever sees an unsigned number.
    if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
  }
  std::string lower = ascii_lower(word);
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Only digits, points, 'e' and signs get past this check, so forms like "nan(1)" never reach
    // from_chars.
    for (char c : lower) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    }
    auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), value);
    // Every byte must be consumed: "1e" parses only the "1" and is refused.
    if (ec != std::errc() || end != lower.data() + lower.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

// Truncates toward zero; 0 for negative values and NaN, the largest value beyond the range.
std::uint64_t saturate_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The limit is 2^64. Values at or above it would overflow the cast, so they saturate; 2.5e20,
  // for example, gives the maximum.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::optional<std::string> string_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // At most 256 bytes are read, and a missing file gives an empty string. Trimming drops the
  // trailing newline, so comparisons such as == "up" work.
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::string(trim_space(text));
}

}  // namespace

JsonValue network_info_to_json(const NetworkInfo& info) {
  JsonValue out = JsonValue::object();
  out.set("local_ip", JsonValue(info.local_ip));
  out.set("adapter_name", JsonValue(info.adapter_name));
  out.set("is_wifi", JsonValue(info.is_wifi));
  out.set("link_mbps", JsonValue::from_u64(info.link_mbps));
  out.set("warning", JsonValue(info.warning));
  return out;
}

namespace {

// The address the system would send from towards 192.168.1.1 (or else 10.0.0.1).
std::optional<IpAddress> routed_local_ipv4() {
  auto socket = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  if (!socket) return std::nullopt;
  // Connecting a UDP socket sends nothing: the system only picks the outgoing interface.
  if (!socket->connect(SocketAddress{IpAddress::v4(192, 168, 1, 1), 80}) &&
      !socket->connect(SocketAddress{IpAddress::v4(10, 0, 0, 1), 80})) {
    return std::nullopt;
  }
  auto local = socket->local_address();
  // An unspecified local address means the system picked no interface.
  if (!local || local->ip.is_unspecified()) return std::nullopt;
  return local->ip;
}

}  // namespace

std::string local_ipv4() {
  if (auto routed = routed_local_ipv4()) return routed->to_string();
  // No route (a direct cable, a switch without a router): the interfaces' own addresses.
  if (auto own = lan_address_from_interfaces(list_interface_addresses())) return own->to_string();
  // With no route and no usable interface address, loopback is reported.
  return "127.0.0.1";
}

std::uint64_t link_speed_mbps(std::string_view speed_text) {
  std::string word(first_word(speed_text));
  std::replace(word.begin(), word.end(), ',', '.');
  // A first word that is not a number counts as 1000. For example, "2,5 gbps" becomes "2.5" and
  // returns 2500, and "100 mbps" returns 100. Text without either unit returns 1000 whatever its
  // number. The units are matched in lower case only.
  double value = parse_number(word).value_or(1000.0);
  if (contains(speed_text, "gbps")) return saturate_u64(value * 1000.0);
  if (contains(speed_text, "mbps")) return saturate_u64(value);
  return 1000;
}

NetworkInfo network_info_from_adapter_query(std::string local_ip,
                                            const std::optional<std::string>& output) {
  NetworkInfo info;
  info.local_ip = std::move(local_ip);
  // Without query output only the address is set; every other field keeps the NetworkInfo
  // defaults.
  if (!output) return info;
  std::string_view text = trim_space(*output);
  // A byte-order mark that a console encoding may put in front is not part of the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text = trim_space(text.substr(3));
  auto parsed = parse_json(text);
  if (!parsed) return info;
  const JsonValue& value = *parsed;

  // Absent members default to "Ethernet" and "1 Gbps", so missing data reads as gigabit Ethernet
  // with no warning.
  std::string name = string_member(value, "Name").value_or("Ethernet");
  std::string description = ascii_lower(string_member(value, "InterfaceDescription").value_or(""));
  std::string medium = ascii_lower(string_member(value, "PhysicalMediaType").value_or(""));
  std::string speed = ascii_lower(string_member(value, "LinkSpeed").value_or("1 Gbps"));

  info.link_mbps = link_speed_mbps(speed);
  info.is_wifi = contains(medium, "802.11") || contains(medium, "wireless") ||
                 contains(description, "wi-fi") || contains(description, "wifi") ||
                 contains(description, "wireless") || contains(ascii_lower(name), "wi-fi");
  if (info.is_wifi) {
    info.warning = kWifiWarning;
  } else if (info.link_mbps >= 1 && info.link_mbps <= 999) {
    info.warning = "Tu enlace está a " + std::to_string(info.link_mbps) +
                   " Mbps. Se recomienda Ethernet Gigabit (1000 Mbps).";
  }
  info.adapter_name = std::move(name);
  return info;
}

std::optional<std::string> adapter_json_from_sysfs(const std::filesystem::path& class_net) {
  std::error_code ec;
  struct Entry {
    long index;
    std::string name;
  };
  std::vector<Entry> entries;
  // A directory that cannot be iterated gives an empty loop, and the error code is checked after
  // it.
  for (const auto& dir : std::filesystem::directory_iterator(class_net, ec)) {
    std::string name = dir.path().filename().string();
    std::string index_text = read_small_file(dir.path() / "ifindex");
    long index = 0;
    auto [end, parse_ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
    // An ifindex that is missing or not a whole number sorts after the real ones. Sorting by index
    // and then by name makes the choice of interface repeatable.
    if (parse_ec != std::errc() || end != index_text.data() + index_text.size()) index = 1L << 30;
    entries.push_back({index, std::move(name)});
  }
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  for (const auto& entry : entries) {
    std::filesystem::path dir = class_net / entry.name;
    if (read_small_file(dir / "operstate") != "up") continue;
    // The loopback interface has link type 772 (ARPHRD_LOOPBACK).
    if (entry.name == "lo" || read_small_file(dir / "type") == "772") continue;
    // Either the "wireless" or the "phy80211" entry marks the interface as Wi-Fi.
    bool wireless = std::filesystem::exists(dir / "wireless", ec) ||
                    std::filesystem::exists(dir / "phy80211", ec);
    JsonValue out = JsonValue::object();
    out.set("Name", JsonValue(entry.name));
    out.set("InterfaceDescription", JsonValue(wireless ? "Wireless adapter" : "Ethernet adapter"));
    std::string speed = read_small_file(dir / "speed");
    auto number = parse_number(speed);
    // A missing or non-positive speed leaves LinkSpeed out, so the query parser falls back to "1
    // Gbps".
    if (number && *number > 0) out.set("LinkSpeed", JsonValue(speed + " Mbps"));
    out.set("MediaType", JsonValue(wireless ? "Native 802.11" : "802.3"));
    out.set("PhysicalMediaType", JsonValue(wireless ? "Native 802.11" : "802.3"));
    return to_json_compact(out);
  }
  // No qualifying interface gives an empty string. nullopt is kept for a directory that could not
  // be read.
  return std::string();
}

NetworkInfo link_check() { return network_info_from_adapter_query(local_ipv4(), query_active_adapter()); }

}  // namespace kq
