// This computer's own IPv4 addresses, interface by interface, and the choice of the address to
// announce on the local network when no route shows it (a direct cable, a switch without a
// router).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kq/net/socket.h"

namespace kq {

struct InterfaceAddress {
  std::string name;
  std::uint32_t index = 0;  // the system's interface number
  IpAddress address;        // IPv4
  bool up = false;
  bool loopback = false;
  bool default_route = false;  // the interface carries the default route
};

// Every IPv4 address of every interface, in interface-number order (empty when the system
// cannot list them).
std::vector<InterfaceAddress> list_interface_addresses();

// True for the addresses a local network gives out by itself: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 and the link-local 169.254.0.0/16.
bool is_private_ipv4(const IpAddress& ip);

// The address to announce among the interfaces' own: only up, non-loopback interfaces with a
// private address count; the interface carrying the default route comes first, then a
// 10/172.16/192.168 address before a link-local one, then the lowest interface number (the
// list order for equal numbers). Nothing when no interface qualifies.
std::optional<IpAddress> lan_address_from_interfaces(const std::vector<InterfaceAddress>& interfaces);

// True when `ip` names this computer: a loopback or unspecified address (an IPv4-mapped IPv6
// one too) or one of `own`.
bool is_own_address(const IpAddress& ip, const std::vector<IpAddress>& own);

// The addresses of every interface, whatever its state.
std::vector<IpAddress> own_interface_addresses();

}  // namespace kq
