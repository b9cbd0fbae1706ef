// Sender discovery: listens for the senders' beacons on UDP 47920 (multicast group
// 239.255.77.89 and broadcast) and keeps the hub's sender registry up to date. Receive-only.
#pragma once

#include <memory>

#include "kq/net/socket.h"
#include "kq/result.h"

namespace kq {

struct HubState;

inline constexpr std::uint16_t kDiscoveryPort = 47920;

// A UDP socket bound to 0.0.0.0:port with SO_REUSEADDR, so the sender application on this
// computer can listen on the same port.
Result<UdpSocket> bind_reuse_udp(std::uint16_t port);

// Handles one received datagram: a beacon that parses enters the registry.
void handle_discovery_datagram(HubState& hub, std::span<const std::uint8_t> bytes, const IpAddress& from);

// Thread body; ends when the hub's shutdown flag is set or the socket cannot be bound.
void discovery_thread(std::shared_ptr<HubState> hub);

}  // namespace kq
