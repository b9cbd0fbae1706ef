// The discovery beacon: one UDP datagram on port 47920 holding one compact JSON object with
// the 15 fields below, in this order (the array form of the 15 values is read as well).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

struct DiscoveryBeacon {
  std::uint16_t proto = 1;  // beacon format version
  std::string device_id;
  std::string name;
  std::string os;
  PeerRole role = PeerRole::sender;
  std::string ip;  // the device's own IPv4 address as it sees it; may be empty
  std::uint16_t control_port = 0;
  std::uint16_t media_port = 0;
  std::uint16_t return_port = 0;
  std::vector<VideoCodec> codecs;
  bool hdr_capable = false;
  bool streaming = false;
  bool privacy = false;
  std::vector<AudioChannelInfo> channels;
  std::string version;

  bool operator==(const DiscoveryBeacon&) const = default;
};

// Receivers read beacons into a buffer of this size.
inline constexpr std::size_t kMaxBeaconBytes = 8192;

// The compact JSON text; it always begins with "{". A gain that is not finite is written as
// null (and receivers then refuse the beacon).
std::string beacon_to_json(const DiscoveryBeacon& beacon);

// Reads the bytes of one datagram: one beacon, JSON white space around it, nothing after it.
Result<DiscoveryBeacon> beacon_from_json(std::string_view datagram);

// Makes the names another computer announced fit to be shown: the device's name and its
// channels' names, each through clean_device_name (kq/proto/device_name.h). Every receiver
// does this before it keeps a beacon.
void clean_beacon_names(DiscoveryBeacon& beacon);

}  // namespace kq
