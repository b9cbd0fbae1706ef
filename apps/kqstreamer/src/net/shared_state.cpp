/*
 * Serialises discovered devices to JSON, keeps the peer registry bounded, caps the media
 * destination list and creates the process's single runtime state. insert_peer refreshes a known
 * id in place; for a new id in a full registry it first calls prune_stale_peers, then evicts one
 * stranger chosen by least_heard_stranger. shared_state builds its SharedState on the first call
 * and hands out the same pointer afterwards.
 */
#include "net/shared_state.h"

#include <algorithm>

namespace kq {

JsonValue discovered_peer_to_json(const DiscoveredPeer& peer) {
  JsonValue out = JsonValue::object();
  out.set("device_id", JsonValue(peer.device_id));
  out.set("name", JsonValue(peer.name));
  out.set("os", JsonValue(peer.os));
  out.set("ip", JsonValue(peer.ip));
  out.set("role", to_json_value(peer.role));
  out.set("streaming", JsonValue(peer.streaming));
  out.set("hdr_capable", JsonValue(peer.hdr_capable));
  JsonValue codecs = JsonValue::array();
  for (VideoCodec c : peer.codecs) codecs.push_back(to_json_value(c));
  out.set("codecs", std::move(codecs));
  out.set("channels", audio_channel_list_to_json(peer.channels));
  out.set("version", JsonValue(peer.version));
  out.set("paired", JsonValue(peer.paired));
  out.set("last_seen_ms", JsonValue::from_u64(peer.last_seen_ms));
  return out;
}

void prune_stale_peers(PeerRegistry& registry, MonotonicClock::time_point now) {
  for (auto it = registry.begin(); it != registry.end();) {
    // The first test keeps an entry stamped after `now`. Example: last_seen at 10 s, now at 18 s
    // gives 8 s ≥ kPeerStaleAfter, so it is erased; at 17.9 s it stays.
    if (now >= it->second.last_seen && now - it->second.last_seen >= kPeerStaleAfter) {
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
}

bool insert_peer(PeerRegistry& registry, DiscoveredPeer peer, MonotonicClock::time_point now, bool reserved,
                 std::string source) {
  auto it = registry.find(peer.device_id);
  if (it != registry.end()) {
    PeerEntry& entry = it->second;
    entry.peer = std::move(peer);
    entry.last_seen = now;
    // A known id never loses `reserved`: the flag is OR-ed in, so a later unreserved beacon keeps
    // it. The method returns true without any capacity check.
    entry.reserved = entry.reserved || reserved;
    entry.source = std::move(source);
    entry.hearing.heard(now);
    return true;
  }
  if (registry.size() >= kMaxDiscoveredPeers) {
    // Pruning runs only when the registry is full, so a newcomer first reclaims the places of
    // stale entries before anyone is evicted.
    prune_stale_peers(registry, now);
  }
  if (registry.size() >= kMaxDiscoveredPeers) {
    // A stranger only takes the place of one heard no more often than itself.
    auto gives_way = least_heard_stranger(registry, now, kPeerStaleAfter,
                                          reserved ? std::nullopt : std::optional<std::size_t>(1));
    // No candidate: the newcomer is rejected and the registry is left unchanged.
    if (gives_way == registry.end()) return false;
    registry.erase(gives_way);
  }
  // The id is copied before `peer` is moved into the entry, because the moved-from device_id can
  // no longer be used as the key.
  std::string id = peer.device_id;
  PeerEntry entry{std::move(peer), now, reserved, std::move(source), {}};
  entry.hearing.heard(now);
  registry.emplace(std::move(id), std::move(entry));
  return true;
}

bool add_media_destination(std::vector<SocketAddress>& list, const SocketAddress& address) {
  // The duplicate test comes first, so an address already listed returns false even when the list
  // is full.
  if (std::find(list.begin(), list.end(), address) != list.end()) return false;
  if (list.size() >= kMaxMediaDestinations) return false;
  list.push_back(address);
  return true;
}

std::shared_ptr<SharedState> shared_state() {
  // A function-local static is initialised exactly once, thread-safely, so link_check runs once;
  // every call returns a copy of this same shared_ptr.
  static const std::shared_ptr<SharedState> state = std::make_shared<SharedState>(link_check());
  return state;
}

}  // namespace kq
