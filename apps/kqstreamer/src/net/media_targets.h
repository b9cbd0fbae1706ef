// The media destinations of a streaming session. The pipeline rebuilds the list once per frame
// interval with send_targets; the media sender, the audio channel threads and the webcam thread
// copy it under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kq/net/socket.h"

namespace kq {

// The receiver's UDP media port, where fragments and channel audio go by default.
inline constexpr std::uint16_t kReceiverMediaPort = 47922;

class MediaTargets {
 public:
  MediaTargets() = default;
  explicit MediaTargets(std::vector<SocketAddress> list) : list_(std::move(list)) {}
  MediaTargets(const MediaTargets&) = delete;
  MediaTargets& operator=(const MediaTargets&) = delete;

  // Replaces the whole list.
  void replace(std::vector<SocketAddress> list);
  // A copy of the current list.
  std::vector<SocketAddress> snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<SocketAddress> list_;
};

// The destination list from its three sources: the receivers that authenticated (as given),
// then `target_peer_ip` with the media port unless listed already, and, only when the list is
// still empty, every paired device's address with the media port, without duplicates (the
// paired addresses are only asked for then). Texts that do not read as an address (an IPv6
// address without brackets, a name) are skipped.
std::vector<SocketAddress> compose_send_targets(
    std::vector<SocketAddress> authenticated, std::string_view target_peer_ip,
    const std::function<std::vector<std::string>()>& paired_ips);

}  // namespace kq
