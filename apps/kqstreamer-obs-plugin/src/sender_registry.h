// The senders known from their discovery beacons, keyed by device id. Written by the discovery
// thread; pruned and read by snapshots. Bounded: at most kMaxSenders entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kq/proto/beacon.h"

namespace kq {

class SenderRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSenders = 64;
  // A sender whose last beacon is this old or older is dropped by the next snapshot.
  static constexpr std::chrono::seconds kStaleAfter{12};

  // Stores a beacon that arrived from source_ip at now. A beacon whose "ip" is empty or
  // "127.0.0.1" is stored with the datagram's source address instead. A new device id is
  // refused while the registry is full of senders that are not stale, unless it is `reserved`
  // (a sender this plug-in works with): then the unreserved sender heard from longest ago
  // gives way.
  void record(DiscoveryBeacon beacon, std::string_view source_ip, Clock::time_point now, bool reserved = false);

  // Drops stale senders, then returns the others sorted by name (bytewise, stable).
  std::vector<DiscoveryBeacon> snapshot(Clock::time_point now);
  std::vector<DiscoveryBeacon> snapshot() { return snapshot(Clock::now()); }

  std::size_t size() const;

 private:
  struct Entry {
    DiscoveryBeacon beacon;
    Clock::time_point last_seen;
    bool reserved = false;
  };
  void prune_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kq
