/*
 * Decides whether an address is on the local network: IPv4 loopback or private ranges, IPv6 ::1,
 * or fe80::/10 link-local.
 */
#include "net/lan_address.h"

#include "net/local_interfaces.h"

namespace kq {

bool is_lan_address(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) return b[0] == 127 || is_private_ipv4(ip);
  bool loopback = b[15] == 1;
  for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  if (loopback) return true;
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

}  // namespace kq
