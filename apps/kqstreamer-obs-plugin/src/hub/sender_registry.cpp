/*
 * Keeps one entry per device id: record refreshes a known id or inserts a new one, first pruning
 * stale entries and then evicting one chosen by least_heard_stranger when full; snapshot prunes
 * before copying beacons out sorted by name.
 */
#include "hub/sender_registry.h"

#include <algorithm>

namespace kq {

void SenderRegistry::prune_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Ages truncate to whole seconds: 11.9 s counts as 11 and stays, 12.0 s goes.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_seen);
    if (age >= kStaleAfter) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void SenderRegistry::record(DiscoveryBeacon beacon, std::string_view source_ip, Clock::time_point now,
                            bool reserved) {
  if (beacon.ip.empty() || beacon.ip == "127.0.0.1") beacon.ip.assign(source_ip);
  // Names are shown in OBS's lists and source names as kept here.
  clean_beacon_names(beacon);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(beacon.device_id);
  // A known device id is refreshed in place, including its reserved flag and source, without any
  // room check.
  if (it != entries_.end()) {
    Entry& entry = it->second;
    entry.beacon = std::move(beacon);
    entry.last_seen = now;
    entry.reserved = reserved;
    entry.source.assign(source_ip);
    entry.hearing.heard(now);
    return;
  }
  if (entries_.size() >= kMaxSenders) prune_locked(now);
  if (entries_.size() >= kMaxSenders) {
    // The optional bound is 1 for an unreserved newcomer and absent for a reserved one; end()
    // means no sender may give way, so the beacon is dropped.
    auto gives_way = least_heard_stranger(entries_, now, kStaleAfter,
                                          reserved ? std::nullopt : std::optional<std::size_t>(1));
    if (gives_way == entries_.end()) return;
    entries_.erase(gives_way);
  }
  // The key is copied before the beacon is moved into the entry.
  std::string key = beacon.device_id;
  Entry entry{std::move(beacon), now, reserved, std::string(source_ip), {}};
  entry.hearing.heard(now);
  entries_.emplace(std::move(key), std::move(entry));
}

std::vector<DiscoveryBeacon> SenderRegistry::snapshot(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune_locked(now);
  std::vector<DiscoveryBeacon> list;
  list.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) list.push_back(entry.beacon);
  std::stable_sort(list.begin(), list.end(), [](const DiscoveryBeacon& a, const DiscoveryBeacon& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return list;
}

std::size_t SenderRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace kq
