/*
 * Platform-independent address logic: which private IPv4 address to announce, and whether an
 * address belongs to this computer. The per-platform list_interface_addresses feeds both the
 * announcement choice and own_interface_addresses.
 */
#include "net/local_interfaces.h"

#include <algorithm>
#include <tuple>

namespace kq {

bool is_private_ipv4(const IpAddress& ip) {
  if (!ip.is_v4()) return false;
  const auto& b = ip.bytes();
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::optional<IpAddress> lan_address_from_interfaces(const std::vector<InterfaceAddress>& interfaces) {
  const InterfaceAddress* best = nullptr;
  // Lower ranks first: not the default route's interface, link-local, interface number.
  auto rank = [](const InterfaceAddress& i) {
    const bool link_local = i.address.bytes()[0] == 169;
    // Tuples compare element by element, so false (carries the default route) sorts first: (false,
    // false, 7) beats (true, false, 2). The strict < keeps the earlier of two equal ranks.
    return std::make_tuple(!i.default_route, link_local, i.index);
  };
  for (const InterfaceAddress& candidate : interfaces) {
    if (!candidate.up || candidate.loopback || !is_private_ipv4(candidate.address)) continue;
    if (best == nullptr || rank(candidate) < rank(*best)) best = &candidate;
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

bool is_own_address(const IpAddress& ip, const std::vector<IpAddress>& own) {
  IpAddress plain = ip;
  const auto& b = ip.bytes();
  if (ip.is_v6()) {
    // An IPv4-mapped IPv6 address is ten zero bytes, then 0xFF 0xFF, then the four IPv4 bytes.
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (mapped) plain = IpAddress::v4(b[12], b[13], b[14], b[15]);
  }
  if (plain.is_unspecified()) return true;
  if (plain.is_v4() && plain.bytes()[0] == 127) return true;
  if (plain.is_v6()) {
    bool loopback = plain.bytes()[15] == 1;
    for (int i = 0; i < 15 && loopback; ++i) loopback = plain.bytes()[i] == 0;
    if (loopback) return true;
  }
  return std::find(own.begin(), own.end(), plain) != own.end();
}

std::vector<IpAddress> own_interface_addresses() {
  std::vector<IpAddress> out;
  for (const InterfaceAddress& i : list_interface_addresses()) out.push_back(i.address);
  return out;
}

}  // namespace kq
