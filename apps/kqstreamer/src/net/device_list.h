// The discovered-device list: recently heard devices, marked paired or not, sorted by name.
#pragma once

#include <vector>

#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

// Removes stale entries from the registry, then returns copies of the others with `paired`
// (the store holds the same device id) and `last_seen_ms` filled in, sorted by the bytes of
// their names (stable).
std::vector<DiscoveredPeer> list_peers(SharedState& state, const std::vector<PairedDevice>& paired,
                                       MonotonicClock::time_point now);
// The same with the environment's paired store and clock.
std::vector<DiscoveredPeer> list_peers(SharedState& state, const NetEnv& env);

}  // namespace kq
