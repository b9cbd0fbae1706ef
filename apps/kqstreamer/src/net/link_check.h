// The network link check: this computer's local IPv4 address and its active adapter, with a
// warning when the link is Wi-Fi or slower than 1 Gbit/s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

struct NetworkInfo {
  std::string local_ip = "127.0.0.1";
  std::string adapter_name = "Red local";
  std::string warning;
  std::uint64_t link_mbps = 1000;
  bool is_wifi = false;

  bool operator==(const NetworkInfo&) const = default;
};

// {"local_ip", "adapter_name", "is_wifi", "link_mbps", "warning"} in this order.
JsonValue network_info_to_json(const NetworkInfo& info);

inline constexpr const char* kWifiWarning =
    "Estás en Wi-Fi: para cero tirones y latencia mínima conecta ambas computadoras por cable "
    "Ethernet Gigabit.";

// The address this computer would use towards the local network (no datagram is sent); when
// nothing routes there, the private address of an interface that is up
// (lan_address_from_interfaces); the text "127.0.0.1" when there is none.
std::string local_ipv4();

// What the adapter query printed, or nothing when it could not run or failed. The query prints
// one JSON object with "Name", "InterfaceDescription", "LinkSpeed", "MediaType" and
// "PhysicalMediaType" for the first adapter that is up (nothing at all when none is).
std::optional<std::string> query_active_adapter();

// The record for one query result: the fallback (adapter "Red local", 1000 Mbit/s, no
// warning) when there is no output or it is not one JSON value; otherwise the adapter's name,
// speed and Wi-Fi flag with the matching warning.
NetworkInfo network_info_from_adapter_query(std::string local_ip,
                                            const std::optional<std::string>& output);

// "10 Gbps" -> 10000, "866,7 Mbps" -> 866, "0 bps" -> 1000 (the speed text lower-cased).
std::uint64_t link_speed_mbps(std::string_view speed_text);

// The query as Linux answers it: the first interface (in interface-index order) whose
// operstate is "up" and which is not the loopback interface, described in the same JSON form;
// "LinkSpeed" from its "speed" file ("N Mbps", left out when unknown), "Native 802.11" as its
// media when it has a "wireless" or "phy80211" entry. An empty text when no interface is up.
std::optional<std::string> adapter_json_from_sysfs(const std::filesystem::path& class_net);

// local_ipv4 + query_active_adapter + network_info_from_adapter_query. Never fails.
NetworkInfo link_check();

// The adapter query's time limit on Windows (PowerShell can hang).
inline constexpr std::chrono::seconds kAdapterQueryTimeout{15};

}  // namespace kq
