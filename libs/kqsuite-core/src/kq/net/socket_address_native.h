// Conversions between SocketAddress and the system's sockaddr records, shared by the POSIX and
// Winsock socket files. Include it after the platform's socket headers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kq/net/socket.h"

namespace kq::native {

// Fills `storage` and returns the length of the record to pass to the system.
inline int to_native(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  std::memcpy(&in6->sin6_addr, address.ip.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

inline std::optional<SocketAddress> from_native(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddress{IpAddress::v4_from_bytes(b), ntohs(in->sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddress{IpAddress::v6_from_bytes(b), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

inline int family_of(const SocketAddress& address) {
  return address.ip.is_v4() ? AF_INET : AF_INET6;
}

}  // namespace kq::native
