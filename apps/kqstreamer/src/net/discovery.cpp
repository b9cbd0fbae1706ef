#include "net/discovery.h"

#include <cstring>
#include <string>
#include <vector>

#include "kq/proto/obs.h"
#include "net/lan_address.h"

namespace kq {

namespace {

// The same computer, whether the stored text is written like the source address or not.
bool same_ip(std::string_view text, const IpAddress& ip) {
  auto parsed = IpAddress::parse(text);
  return parsed && *parsed == ip;
}

// The devices this computer works with: the paired ones and the target peer, known by the
// address their datagrams come from (a beacon's own "ip" field can claim anything). They always
// find a place in a full registry.
struct ReservedDevices {
  std::string target_peer_ip;
  std::vector<PairedDevice> paired;

  bool covers(const IpAddress& source) const {
    if (same_ip(target_peer_ip, source)) return true;
    for (const auto& device : paired) {
      if (same_ip(device.ip, source)) return true;
    }
    return false;
  }
};

ReservedDevices reserved_devices(const NetEnv& env) { return {env.settings().target_peer_ip, env.load_paired()}; }

}  // namespace

std::vector<SocketAddress> default_beacon_destinations(std::uint16_t port) {
  return {SocketAddress{IpAddress::v4(239, 255, 77, 89), port},
          SocketAddress{IpAddress::v4(255, 255, 255, 255), port}};
}

DiscoveryBeacon build_beacon(SharedState& state, const NetEnv& env) {
  NetSettings settings = env.settings();
  DiscoveryBeacon beacon;
  beacon.proto = 1;
  beacon.device_id = settings.device_id;
  beacon.name = settings.device_name;
  beacon.os = env.os_name;
  beacon.role = settings.role;
  beacon.ip = state.network.get().local_ip;
  beacon.control_port = env.ports.control;
  beacon.media_port = env.ports.media;
  beacon.return_port = env.ports.return_audio;
  // The codecs' lock is held while the channel list is copied (the one nesting of locks here).
  state.beacon_codecs.with([&](const std::vector<VideoCodec>& codecs) {
    beacon.codecs = codecs;
    beacon.hdr_capable = state.hdr_capable.load();
    beacon.streaming = state.streaming.load();
    beacon.privacy = state.privacy.load();
    beacon.channels = env.audio_channels();
    return 0;
  });
  beacon.version = kAppVersion;
  return beacon;
}

std::optional<std::string> beacon_datagram(DiscoveryBeacon beacon) {
  for (;;) {
    std::string text = beacon_to_json(beacon);
    if (text.size() <= kMaxBeaconBytes) return text;
    if (beacon.channels.empty()) return std::nullopt;
    beacon.channels.pop_back();
  }
}

DiscoveryOutcome handle_discovery_datagram(SharedState& state, const NetEnv& env,
                                           std::span<const std::uint8_t> datagram,
                                           const SocketAddress& from) {
  if (!is_lan_address(from.ip)) return DiscoveryOutcome::dropped;
  std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());

  if (is_obs_remote_stats_datagram(text)) {
    auto report = obs_remote_stats_from_json(text.substr(kObsStatsPrefix.size()));
    if (!report) return DiscoveryOutcome::dropped;
    // Figures that anybody on the network could forge are only taken from the computers this
    // one works with.
    if (!reserved_devices(env).covers(from.ip)) return DiscoveryOutcome::dropped;
    report->peer_ip = from.ip.to_string();
    state.remote_obs.set(RemoteObsStatus{std::move(*report), env.now()});
    return DiscoveryOutcome::obs_report_stored;
  }

  auto beacon = beacon_from_json(text);
  if (!beacon) return DiscoveryOutcome::dropped;
  if (beacon->device_id == env.settings().device_id) return DiscoveryOutcome::dropped;
  // The names go to the page as they are kept: nothing another computer sends may reorder or
  // hide what the page shows around them.
  clean_beacon_names(*beacon);

  DiscoveredPeer peer;
  peer.device_id = std::move(beacon->device_id);
  peer.name = std::move(beacon->name);
  peer.os = std::move(beacon->os);
  peer.ip = (beacon->ip.empty() || beacon->ip == "127.0.0.1") ? from.ip.to_string() : std::move(beacon->ip);
  peer.role = beacon->role;
  peer.streaming = beacon->streaming;
  peer.hdr_capable = beacon->hdr_capable;
  peer.codecs = std::move(beacon->codecs);
  peer.channels = std::move(beacon->channels);
  peer.version = std::move(beacon->version);
  auto now = env.now();
  const std::string source = from.ip.to_string();
  bool stored = state.peers.with([&](PeerRegistry& registry) { return insert_peer(registry, peer, now, false, source); });
  // A full registry: the paired store and the settings are read (outside the registry's lock)
  // only for a device that found no place.
  if (!stored) {
    const ReservedDevices reserved = reserved_devices(env);
    if (reserved.covers(from.ip)) {
      stored = state.peers.with([&](PeerRegistry& registry) {
        // Entries of reserved devices that came in while there was room are marked too, so
        // that only strangers give way.
        for (auto& [id, entry] : registry) {
          auto entry_source = IpAddress::parse(entry.source);
          if (!entry.reserved && entry_source && reserved.covers(*entry_source)) entry.reserved = true;
        }
        return insert_peer(registry, std::move(peer), now, true, source);
      });
    }
  }
  return stored ? DiscoveryOutcome::peer_stored : DiscoveryOutcome::dropped;
}

void discovery_loop(std::shared_ptr<SharedState> state, NetEnv env, const std::atomic<bool>* stop) {
  auto socket = UdpSocket::bind(SocketAddress{env.bind_address, env.ports.discovery},
                                {.reuse_address = true});
  if (!socket) {
    env.log("[RED] No se pudo abrir UDP " + std::to_string(env.ports.discovery) + ": " +
            socket.error_text());
    return;
  }
  // Each of these may fail; the thread goes on with what it has.
  if (!env.multicast_group.is_unspecified()) {
    (void)socket->join_multicast_v4(env.multicast_group, IpAddress::any_v4());
  }
  (void)socket->set_broadcast(true);
  (void)socket->set_receive_timeout(kDiscoveryReceiveTimeout);

  // Without a beacon socket nothing is announced, but beacons are still heard.
  std::optional<UdpSocket> beacon_socket;
  if (auto s = UdpSocket::bind(SocketAddress{env.bind_address, 0})) {
    (void)s->set_broadcast(true);
    beacon_socket = std::move(*s);
  }

  auto last_beacon = env.now() - std::chrono::seconds(5);
  std::vector<std::uint8_t> buffer(kDiscoveryBufferSize);
  while (stop == nullptr || !stop->load()) {
    auto now = env.now();
    if (now - last_beacon >= kBeaconInterval) {
      last_beacon = now;
      if (beacon_socket) {
        if (auto text = beacon_datagram(build_beacon(*state, env))) {
          for (const auto& to : env.beacon_destinations) (void)beacon_socket->send_to(*text, to);
        }
      }
      // Devices that went quiet leave the registry here too, not only when it is listed.
      state->peers.with([&](PeerRegistry& registry) {
        prune_stale_peers(registry, now);
        return 0;
      });
    }
    auto got = socket->receive_from(buffer);
    if (!got) continue;  // time-out, or a datagram that did not fit
    handle_discovery_datagram(*state, env, std::span(buffer.data(), got->size), got->from);
  }
}

}  // namespace kq
