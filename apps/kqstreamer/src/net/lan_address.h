// Which computers are heard: addresses private to the local network.
#pragma once

#include "kq/net/socket.h"

namespace kq {

// True for IPv4 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16 and for
// IPv6 ::1 and fe80::/10. Every other address (IPv4-mapped and unique-local IPv6 included)
// is false.
bool is_lan_address(const IpAddress& ip);

}  // namespace kq
