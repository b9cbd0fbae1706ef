// The media sender's decisions, apart from real sockets and the real clock: for every frame,
// TCP to each target's computer while a connection can be had, otherwise the frame's UDP
// fragments, paced in bursts of 12 per target spaced at least 110 microseconds apart.
//
// Targets are named by their position in the frame's copy of the target list; the maps of open
// connections and retry instants are keyed by the target's IP address alone, so two targets on
// one computer share one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kq {

inline constexpr std::uint16_t kMainVideoTcpPort = 47924;
inline constexpr int kMediaConnectTimeoutMs = 120;
inline constexpr int kMediaSendTimeoutMs = 400;
inline constexpr std::int64_t kRetryAfterConnectFailNs = 3'000'000'000;
inline constexpr std::int64_t kRetryAfterWriteFailNs = 2'000'000'000;
inline constexpr std::size_t kFragmentsPerBurst = 12;
inline constexpr std::int64_t kBurstSpacingNs = 110'000;
// Before a session's first frame each address gets up to this many connects, all of them
// within the start-up budget.
inline constexpr int kStartConnectAttempts = 3;
inline constexpr std::int64_t kStartConnectBudgetNs = 1'000'000'000;

// The monotonic high-resolution clock the sender reads.
class MediaClock {
 public:
  virtual ~MediaClock() = default;
  virtual std::int64_t now_ns() = 0;
  // Called between two reads of a busy wait (a processor pause hint).
  virtual void pause() = 0;
};

// One open TCP connection to a receiver's main-video port.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  // Writes every byte; false on a send error, a send time-out or a send that takes nothing.
  virtual bool write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The network as the sender sees it, for the targets of the frame being sent.
class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  // A new connection to the main-video port of target `target`'s computer, within the connect
  // time-out and with the send time-out set; nothing on failure.
  virtual std::unique_ptr<MediaStream> connect(std::size_t target) = 0;
  // One datagram to the target's own address and port; false when the send failed.
  virtual bool send_datagram(std::size_t target, std::span<const std::uint8_t> datagram) = 0;
};

// One frame as it goes on the wire: the stream header written before the payload on TCP, and
// the datagrams (fragment header and slice) built only when some target needs UDP.
struct FrameOnWire {
  std::span<const std::uint8_t> tcp_header;
  std::span<const std::uint8_t> payload;
  // Builds every datagram of the frame, in fragment order.
  std::function<std::vector<std::vector<std::uint8_t>>()> datagrams;
};

// Sends datagram i to every target before datagram i + 1 goes to any; after every 12th
// datagram waits (busy, on the clock) until 110 microseconds have passed since the burst began.
// Returns the bytes of the sends that succeeded.
std::uint64_t send_paced(const std::vector<std::vector<std::uint8_t>>& datagrams,
                         std::span<const std::size_t> targets, MediaTransport& net,
                         MediaClock& clock);

// The sender thread's state across frames.
class FrameDelivery {
 public:
  FrameDelivery(MediaTransport& net, MediaClock& clock) : net_(net), clock_(clock) {}

  // Sends one frame to every target (ip_keys[i] is the IP address of target i) and returns the
  // bytes sent: 28 + payload per TCP delivery, the datagram lengths of the UDP sends.
  std::uint64_t deliver(const FrameOnWire& frame, std::span<const std::string> ip_keys);

  // Opens the connections of a session's first targets before its first frame is taken, so
  // that frame does not depend on one connect made in its own 120 ms: every address without a
  // connection is tried up to kStartConnectAttempts times while kStartConnectBudgetNs lasts.
  // An address still without one waits the 3 s of a failed connect.
  void connect_at_start(std::span<const std::string> ip_keys);

  // Closes every connection.
  void close_all() { connections_.clear(); }

  std::size_t open_connections() const { return connections_.size(); }

 private:
  bool write_frame(MediaStream& stream, const FrameOnWire& frame);

  MediaTransport& net_;
  MediaClock& clock_;
  std::map<std::string, std::unique_ptr<MediaStream>> connections_;
  std::map<std::string, std::int64_t> retry_after_;
};

}  // namespace kq
