#include "net/lan_address.h"

namespace kq {

bool is_lan_address(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) {
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return false;
  }
  bool loopback = b[15] == 1;
  for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  if (loopback) return true;
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

}  // namespace kq
