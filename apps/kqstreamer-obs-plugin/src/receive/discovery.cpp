#include "receive/discovery.h"

#include <array>
#include <chrono>

#include "hub/hub.h"
#include "hub/sender_registry.h"

namespace kq {

Result<UdpSocket> bind_reuse_udp(std::uint16_t port) {
  return UdpSocket::bind(SocketAddress{IpAddress::any_v4(), port}, UdpSocket::Options{.reuse_address = true});
}

void handle_discovery_datagram(HubState& hub, std::span<const std::uint8_t> bytes, const IpAddress& from) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Result<DiscoveryBeacon> beacon = beacon_from_json(text);
  if (!beacon) return;
  // The sender chosen in a video source and the one this plug-in authenticated with always
  // find a place, however many other ids are announced. They are known by the address the
  // datagram came from: a beacon's own "ip" field can claim anything.
  const std::string source = from.to_string();
  const std::string chosen = hub.selected_peer.get();
  const std::string authenticated = hub.authenticated_peer.get();
  const bool reserved = (!chosen.empty() && chosen == source) || (!authenticated.empty() && authenticated == source);
  hub.senders.record(std::move(beacon).value(), source, SenderRegistry::Clock::now(), reserved);
}

void discovery_thread(std::shared_ptr<HubState> hub) {
  Result<UdpSocket> bound = bind_reuse_udp(kDiscoveryPort);
  if (!bound) return;
  UdpSocket socket = std::move(bound).value();
  (void)socket.join_multicast_v4(IpAddress::v4(239, 255, 77, 89), IpAddress::any_v4());
  (void)socket.set_receive_timeout(std::chrono::milliseconds(300));
  std::array<std::uint8_t, kMaxBeaconBytes> buffer{};
  while (!hub->shutdown.load()) {
    Result<Datagram> got = socket.receive_from(buffer);
    if (!got) continue;
    handle_discovery_datagram(*hub, std::span<const std::uint8_t>(buffer.data(), got->size), got->from.ip);
  }
}

}  // namespace kq
