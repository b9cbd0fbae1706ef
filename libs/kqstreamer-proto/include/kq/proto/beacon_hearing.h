// How often a device's beacons were heard lately, and which stranger gives way in a full
// registry of discovered devices: the one heard least often over the last seconds, so a device
// that beacons every second stays while a stream of ever-new ids only pushes out its own kind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

namespace kq {

class BeaconHearing {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many instants are kept; more beacons than this within a window count as this.
  static constexpr std::size_t kKept = 16;

  void heard(Clock::time_point now) {
    times_[next_] = now;
    next_ = (next_ + 1) % kKept;
    if (size_ < kKept) ++size_;
  }

  // Beacons heard within `window` before `now`.
  std::size_t count(Clock::time_point now, Clock::duration window) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (now - times_[i] < window) ++n;
    }
    return n;
  }

 private:
  std::array<Clock::time_point, kKept> times_{};
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

// The entry of `registry` (a map whose values have `hearing`, `last_seen`, `reserved` and the
// datagrams' `source` address) that gives way to a new device: among the entries not reserved,
// the one heard least often within `window`; of those, one from the source address that holds
// the most entries (a host announcing many ids), then the one heard from longest ago. With
// `at_most` given, only an entry heard no more often than that qualifies. registry.end() when
// none qualifies.
template <class Registry>
typename Registry::iterator least_heard_stranger(Registry& registry, BeaconHearing::Clock::time_point now,
                                                 BeaconHearing::Clock::duration window,
                                                 std::optional<std::size_t> at_most = std::nullopt) {
  std::map<std::string_view, std::size_t> per_source;
  for (const auto& [key, entry] : registry) ++per_source[entry.source];
  auto chosen = registry.end();
  std::tuple<std::size_t, std::size_t, BeaconHearing::Clock::time_point> chosen_rank{};
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (it->second.reserved) continue;
    const std::size_t heard = it->second.hearing.count(now, window);
    if (at_most && heard > *at_most) continue;
    // Fewer beacons first, then more entries from the same source, then older.
    const auto rank = std::make_tuple(heard, registry.size() - per_source[it->second.source], it->second.last_seen);
    if (chosen == registry.end() || rank < chosen_rank) {
      chosen = it;
      chosen_rank = rank;
    }
  }
  return chosen;
}

}  // namespace kq
