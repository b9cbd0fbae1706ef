// What the network core takes from the rest of the application, as parameters: ports and
// addresses, the settings it reads, the paired-device store, the audio channel list, the log,
// the random source and the clocks. The application builds one from its process-wide services
// (production_net_env); tests build their own, so that two instances can live in one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/net/socket.h"
#include "kq/proto/records.h"

namespace kq {

inline constexpr std::uint16_t kDiscoveryPort = 47920;
inline constexpr std::uint16_t kControlPort = 47921;
inline constexpr std::uint16_t kMediaPort = 47922;
inline constexpr std::uint16_t kReturnAudioPort = 47923;
inline constexpr std::uint16_t kObsIpcPort = 47925;
inline constexpr const char* kAppVersion = "0.1.23";

struct NetPorts {
  std::uint16_t discovery = kDiscoveryPort;
  std::uint16_t control = kControlPort;
  std::uint16_t media = kMediaPort;
  std::uint16_t return_audio = kReturnAudioPort;
  std::uint16_t obs_ipc = kObsIpcPort;
};

// The settings the network core reads, copied at the moment of use.
struct NetSettings {
  std::string device_id;
  std::string device_name;
  PeerRole role = PeerRole::sender;
  std::string pin;
  bool return_audio_enabled = false;
  std::string target_peer_ip;
};

struct NetEnv {
  // Ports this instance listens on and announces.
  NetPorts ports;
  // Ports of the other computers (the control port the pairing client connects to, the media
  // port remote commands go to). The same numbers as `ports` outside of tests.
  NetPorts peer_ports;
  // Address the discovery socket and the control server bind to.
  IpAddress bind_address = IpAddress::any_v4();
  // Where beacons go: the multicast group and the broadcast address on the discovery port.
  std::vector<SocketAddress> beacon_destinations;
  // Multicast group joined by the discovery socket (none when unspecified).
  IpAddress multicast_group = IpAddress::v4(239, 255, 77, 89);
  // The `os` announced in beacons and in "hello": the system this build runs on.
#ifdef _WIN32
  std::string os_name = "windows";
#else
  std::string os_name = "linux";
#endif

  // This computer's own addresses, which the pairing client refuses before connecting (loopback
  // and unspecified addresses always count as its own when this is set). Unset: no such check.
  std::function<std::vector<IpAddress>()> own_addresses;

  std::function<NetSettings()> settings;
  std::function<void(const std::string&)> set_target_peer_ip;
  std::function<std::vector<AudioChannelInfo>()> audio_channels;
  // The paired devices in store order (empty when there is no store).
  std::function<std::vector<PairedDevice>()> load_paired;
  // Loads, changes and saves the store as one step; false when nothing could be saved.
  std::function<bool(const std::function<void(std::vector<PairedDevice>&)>&)> update_paired;
  std::function<void(std::string_view)> log;
  // 2n lower-case hex digits of n random bytes.
  std::function<std::string(std::size_t)> random_hex;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whole seconds since the Unix epoch (0 before it).
  std::function<std::uint64_t()> unix_now;
};

// The multicast group and the broadcast address, on the given port.
std::vector<SocketAddress> default_beacon_destinations(std::uint16_t port);

// The environment of the running application: the process-wide settings, channel list, paired
// store of the data folder, log, system random generator and clocks; the fixed ports.
NetEnv production_net_env();

}  // namespace kq
