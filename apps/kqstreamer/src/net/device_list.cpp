/*
 * Builds the discovered-device list under the peer registry's lock. Stale entries are pruned
 * first, then each remaining entry is copied with its age and paired flag filled in, and the
 * copies are sorted by name. The environment overload loads the paired store first and then
 * delegates.
 */
#include "net/device_list.h"

#include <algorithm>

namespace kq {

std::vector<DiscoveredPeer> list_peers(SharedState& state, const std::vector<PairedDevice>& paired,
                                       MonotonicClock::time_point now) {
  return state.peers.with([&](PeerRegistry& registry) {
    prune_stale_peers(registry, now);
    std::vector<DiscoveredPeer> out;
    out.reserve(registry.size());
    for (const auto& [id, entry] : registry) {
      DiscoveredPeer peer = entry.peer;
      // A last_seen later than `now` gives an age of zero instead of a negative duration.
      auto age = now >= entry.last_seen ? now - entry.last_seen : MonotonicClock::duration::zero();
      peer.last_seen_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
      peer.paired = std::any_of(paired.begin(), paired.end(),
                                [&](const PairedDevice& d) { return d.device_id == peer.device_id; });
      out.push_back(std::move(peer));
    }
    // Stable, so peers with equal names keep the registry's iteration order.
    std::stable_sort(out.begin(), out.end(),
                     [](const DiscoveredPeer& a, const DiscoveredPeer& b) { return a.name < b.name; });
    return out;
  });
}

std::vector<DiscoveredPeer> list_peers(SharedState& state, const NetEnv& env) {
  // The store is read before the registry's lock is taken.
  std::vector<PairedDevice> paired = env.load_paired();
  return list_peers(state, paired, env.now());
}

}  // namespace kq
