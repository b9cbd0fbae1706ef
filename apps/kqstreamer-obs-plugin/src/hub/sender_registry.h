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
#include "kq/proto/beacon_hearing.h"

namespace kq {

class SenderRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxSenders = 64;
  // A sender whose last beacon is this old or older is dropped by the next snapshot.
  static constexpr std::chrono::seconds kStaleAfter{12};

  // Stores a beacon that arrived from source_ip at now. A beacon whose "ip" is empty or
  // "127.0.0.1" is stored with the datagram's source address instead. In a registry full of
  // senders that are not stale, a new device id takes the place of a sender not reserved that
  // was heard only once within kStaleAfter (of those, one from the address announcing the most
  // ids, then the oldest), and is refused when there is none; a `reserved` one (a sender this
  // plug-in works with) takes the place of the unreserved sender heard least often. A sender
  // that beacons every second thus stays however many new ids are announced.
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
    std::string source;
    BeaconHearing hearing;
  };
  void prune_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kq
