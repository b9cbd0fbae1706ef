// Discovery: announces this computer with a beacon at least every 1.2 s (multicast group and
// broadcast), keeps the beacons of other devices in the peer registry, and keeps the OBS
// statistics reports ("KQO1") that the plug-in sends to the same port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <span>

#include "kq/proto/beacon.h"
#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

inline constexpr std::chrono::milliseconds kBeaconInterval{1200};
inline constexpr std::chrono::milliseconds kDiscoveryReceiveTimeout{250};
inline constexpr std::size_t kDiscoveryBufferSize = kMaxBeaconBytes;

// The beacon this computer sends now: identity and role from the settings, the link's local
// address, the state's codecs and flags, the current channel list.
DiscoveryBeacon build_beacon(SharedState& state, const NetEnv& env);

// The beacon's datagram, within what receivers read (kMaxBeaconBytes): channels are left off
// from the end of the list while it is longer (the control connection carries the whole list).
// Nothing when even the beacon without channels is too long.
std::optional<std::string> beacon_datagram(DiscoveryBeacon beacon);

enum class DiscoveryOutcome { peer_stored, obs_report_stored, dropped };

// Acts on one datagram received on the discovery port from `from`.
// - From outside the local network: dropped.
// - "KQO1" + report (longer than 4 bytes): stored as the remote OBS figures with its peer_ip
//   replaced by the source address, but only when the source is the address of a paired
//   device or the target peer; otherwise dropped.
// - Otherwise a beacon; this computer's own, and unreadable ones, are dropped. The device's
//   address is the beacon's unless that is empty or "127.0.0.1" (then the source address).
DiscoveryOutcome handle_discovery_datagram(SharedState& state, const NetEnv& env,
                                           std::span<const std::uint8_t> datagram,
                                           const SocketAddress& from);

// The thread body. Returns when the discovery port cannot be bound (logged under "[RED]") or,
// when `stop` is given, soon after it becomes true.
void discovery_loop(std::shared_ptr<SharedState> state, NetEnv env,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace kq
