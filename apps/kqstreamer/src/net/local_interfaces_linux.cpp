/*
 * Lists IPv4 interface addresses on Linux with getifaddrs and marks those whose interface
 * /proc/net/route gives a default route. The route table is read once per listing. Each AF_INET
 * entry then becomes an InterfaceAddress, and the result is sorted by interface number.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "net/local_interfaces.h"

namespace kq {

namespace {

// The interfaces that /proc/net/route names for destination 0.0.0.0/0.
std::set<std::string> default_route_interfaces() {
  std::set<std::string> names;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination == "00000000" && mask == "00000000") names.insert(name);
  }
  return names;
}

}  // namespace

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const std::set<std::string> defaults = default_route_interfaces();
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || item->ifa_name == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    std::uint8_t bytes[4];
    static_assert(sizeof bytes == sizeof in->sin_addr.s_addr);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr), 4, bytes);
    InterfaceAddress entry;
    entry.name = item->ifa_name;
    // if_nametoindex gives 0 when the name has no index, which sorts such an entry first.
    entry.index = ::if_nametoindex(item->ifa_name);
    entry.address = IpAddress::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
    // Up needs both IFF_UP and IFF_RUNNING, so an interface that is up but not running counts as
    // down.
    entry.up = (item->ifa_flags & IFF_UP) != 0 && (item->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
    entry.default_route = defaults.count(entry.name) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const InterfaceAddress& a, const InterfaceAddress& b) { return a.index < b.index; });
  return out;
}

}  // namespace kq
