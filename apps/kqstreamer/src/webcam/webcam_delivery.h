// Where the webcam's frames go: one TCP connection per receiver computer (keyed by its IP
// address) to its webcam port, made on demand. A receiver that refuses a connection is asked
// again only after 3 s, one whose connection failed in a write after 2 s; meanwhile the others
// get every frame. Receivers that left the destination list lose their connection at the next
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kq/net/socket.h"
#include "kq/proto/media.h"
#include "net/media_sender_core.h"

namespace kq {

// The network as the webcam stream sees it.
class WebcamLinks {
 public:
  virtual ~WebcamLinks() = default;
  // A connection to the webcam port of the computer at `ip`, made within 120 ms, with
  // TCP_NODELAY and a 400 ms send time-out; nothing on failure.
  virtual std::unique_ptr<MediaStream> connect(const IpAddress& ip) = 0;
};

// Real connections to `port` (the receivers' webcam port in the program).
std::unique_ptr<WebcamLinks> make_tcp_webcam_links(std::uint16_t port);

class WebcamDelivery {
 public:
  WebcamDelivery(WebcamLinks& links, MediaClock& clock) : links_(links), clock_(clock) {}

  // Sends one frame (its 28-byte header and payload, as write_tcp_video_frame writes them) to
  // every computer in `targets`, once per computer however many of its ports are listed.
  // Returns how many computers got it.
  std::size_t deliver(const VideoFrameInfo& frame, std::span<const std::uint8_t> payload,
                      const std::vector<SocketAddress>& targets);

  std::size_t open_connections() const { return connections_.size(); }
  void close_all() {
    connections_.clear();
    retry_after_.clear();
  }

 private:
  WebcamLinks& links_;
  MediaClock& clock_;
  std::map<std::string, std::unique_ptr<MediaStream>> connections_;
  std::map<std::string, std::int64_t> retry_after_;
};

}  // namespace kq
