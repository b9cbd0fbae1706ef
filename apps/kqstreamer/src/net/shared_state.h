// The sender application's runtime state: what the network threads learn, what the control
// server decides, the running stream's figures and four flags. Every part has its own lock,
// held only to copy a value in or out; the flags are atomic bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kq/json.h"
#include "kq/net/socket.h"
#include "kq/proto/beacon_hearing.h"
#include "kq/proto/obs.h"
#include "kq/proto/records.h"
#include "net/control_guards.h"
#include "net/link_check.h"

namespace kq {

using MonotonicClock = std::chrono::steady_clock;

// One value behind its own lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = std::move(value);
  }
  // Runs f on the value under the lock and returns what f returns. f must not block.
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard<std::mutex> guard(lock_);
    return f(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

// One device known from its beacons.
struct DiscoveredPeer {
  std::string device_id;
  std::string name;
  std::string os;
  std::string ip;
  PeerRole role = PeerRole::sender;
  bool streaming = false;
  bool hdr_capable = false;
  std::vector<VideoCodec> codecs;
  std::vector<AudioChannelInfo> channels;
  std::string version;
  bool paired = false;            // filled in by the device list
  std::uint64_t last_seen_ms = 0;  // filled in by the device list

  bool operator==(const DiscoveredPeer&) const = default;
};

// The twelve fields as keys, in field order.
JsonValue discovered_peer_to_json(const DiscoveredPeer& peer);

struct PeerEntry {
  DiscoveredPeer peer;
  MonotonicClock::time_point last_seen;
  bool reserved = false;  // a paired device or the target peer: never pushed out by a stranger
  std::string source;     // the address its last beacon came from
  BeaconHearing hearing;  // when its last beacons were heard
};

// Registry of discovered devices by device id.
using PeerRegistry = std::unordered_map<std::string, PeerEntry>;

// Devices unheard for this long are forgotten.
inline constexpr std::chrono::seconds kPeerStaleAfter{8};
// At most this many devices are remembered. In a full registry a new device takes the place of
// a stranger heard only once within kPeerStaleAfter (of those, one from the address announcing
// the most ids, then the oldest), so a stream of ever-new ids never pushes out a device that
// beacons every second; a reserved device (paired, or the target peer) takes the place of the
// stranger heard least often.
inline constexpr std::size_t kMaxDiscoveredPeers = 256;

// Removes entries whose last beacon is at least kPeerStaleAfter old (an instant ahead of `now`
// stays).
void prune_stale_peers(PeerRegistry& registry, MonotonicClock::time_point now);
// Inserts or replaces the device's entry, heard from `source` at `now`; false when a new device
// id finds no place in the full registry (see kMaxDiscoveredPeers).
bool insert_peer(PeerRegistry& registry, DiscoveredPeer peer, MonotonicClock::time_point now,
                 bool reserved = false, std::string source = {});

// The last OBS statistics report, with the instant it arrived.
struct RemoteObsStatus {
  ObsRemoteStats report;
  MonotonicClock::time_point received_at;
};

// At most this many media destinations are kept.
inline constexpr std::size_t kMaxMediaDestinations = 16;
// Appends the address unless it is listed already or the list is full; true when appended.
bool add_media_destination(std::vector<SocketAddress>& list, const SocketAddress& address);

class SharedState {
 public:
  explicit SharedState(NetworkInfo initial_network) : network(std::move(initial_network)) {}
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  Guarded<NetworkInfo> network;
  Guarded<PeerRegistry> peers;
  Guarded<ObsIpcStatus> obs_ipc;
  Guarded<std::optional<RemoteObsStatus>> remote_obs;
  Guarded<std::vector<VideoCodec>> beacon_codecs{std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}};
  Guarded<StreamStats> stats;
  Guarded<std::vector<SocketAddress>> media_destinations;
  Guarded<std::optional<std::string>> return_audio_target;
  // Failed pairing proofs and the blocks they started: the control server counts them, the
  // page shows the blocks and a new PIN lifts them.
  PairingThrottle pairing_limits;

  std::atomic<bool> streaming{false};
  std::atomic<bool> privacy{false};
  std::atomic<bool> keyframe_request{false};
  // Announced in beacons: the Windows capture gives HDR video from an HDR monitor; the Linux
  // capture (X11) never does.
#ifdef _WIN32
  std::atomic<bool> hdr_capable{true};
#else
  std::atomic<bool> hdr_capable{false};
#endif

  // One atomic exchange with false: true when a key frame was asked for since the last take.
  bool take_keyframe_request() { return keyframe_request.exchange(false); }
};

// The process's one runtime state, created on the first call (which runs one link check);
// callers arriving during the creation wait for it.
std::shared_ptr<SharedState> shared_state();

}  // namespace kq
