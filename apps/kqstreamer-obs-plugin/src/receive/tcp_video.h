// TCP video reception: one listener per port (47924 main video, 47926 webcam) and one reader
// thread per connection, turning "KQT1" frames back into ReceivedFrame records for a decode
// worker's queue.
//
// The sender is a LAN peer and treated as hostile: at most 8 connections per port and 2 per
// source address; a frame's buffer grows only as its bytes arrive (never sized from the
// announced length alone) and only while the reception's memory budget has room (otherwise the
// frame is skipped and a key frame asked for); a wait without bytes only looks at the shutdown
// flag and keeps a half-read frame; a connection that delivers no complete frame for 10 s is
// closed. A new connection to a full port (or beyond its address's share) takes the place of the
// connection ranked lowest (tcp_delivery.h): a connection never gives way to a peer standing
// lower than its own (a chosen, paired or authenticated sender, then one whose frames lately
// became pictures; hub/sender_place.h), who is then turned away, however many bytes it sends;
// among those standing lowest, the one that delivered least lately goes. A connection for
// which no thread can be started is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "decode/frame_queue.h"
#include "decode/reception_budget.h"
#include "kq/net/socket.h"
#include "kq/result.h"

namespace kq {

struct HubState;

inline constexpr std::size_t kMaxTcpConnectionsPerPort = 8;
inline constexpr std::size_t kMaxTcpConnectionsPerAddress = 2;
inline constexpr std::uint16_t kVideoTcpPort = 47924;
inline constexpr std::uint16_t kWebcamTcpPort = 47926;

inline constexpr std::chrono::seconds kTcpVideoIdleTimeout{10};

// The byte stream of one connection cut into frames. Bytes may come in pieces of any size.
class TcpFrameParser {
 public:
  TcpFrameParser() = default;
  // The frame buffer's growth is taken from `budget`; a frame that finds no room there is
  // read past and counted in skipped_frames().
  explicit TcpFrameParser(std::shared_ptr<ReceptionBudget> budget) : budget_(std::move(budget)) {}
  TcpFrameParser(const TcpFrameParser&) = delete;
  TcpFrameParser& operator=(const TcpFrameParser&) = delete;
  ~TcpFrameParser() { release_buffer(); }

  // Takes bytes; every complete frame goes to `deliver`. An error (bad magic, codec or length)
  // means the stream cannot be trusted any further; later calls keep returning it.
  Status feed(std::span<const std::uint8_t> bytes,
              const std::function<void(ReceivedFrame&&)>& deliver);

  // Bytes held for the frame being read (header included).
  std::size_t held_capacity() const { return payload_.capacity(); }
  bool mid_frame() const { return header_filled_ != 0; }
  // Frames read past because the budget had no room for them.
  std::size_t skipped_frames() const { return skipped_frames_; }

 private:
  void release_buffer();

  std::shared_ptr<ReceptionBudget> budget_;
  std::size_t reserved_ = 0;  // taken from the budget for payload_
  bool skipping_ = false;
  std::size_t skipped_frames_ = 0;
  std::uint8_t header_[28] = {};
  std::size_t header_filled_ = 0;
  bool have_header_ = false;
  std::uint32_t length_ = 0;
  ReceivedFrame frame_;
  FrameBytes payload_;
  std::size_t payload_filled_ = 0;
  std::optional<Error> failed_;
};

struct TcpReceptionOptions {
  std::size_t max_connections = kMaxTcpConnectionsPerPort;
  std::size_t max_per_address = kMaxTcpConnectionsPerAddress;
  std::chrono::milliseconds idle_timeout = kTcpVideoIdleTimeout;
  std::shared_ptr<ReceptionBudget> budget;  // none: frame buffers are not counted
};

// One reader's place in its listener's table.
struct TcpConnectionEntry;

// Reads frames from one accepted connection until it ends, fails, stays without a complete
// frame for the idle time-out, is replaced, or the hub shuts down.
void tcp_video_reader_with(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                           std::string peer, std::shared_ptr<TcpStream> stream,
                           std::shared_ptr<TcpConnectionEntry> entry, const TcpReceptionOptions& options);

// Accepts connections on the port until the hub shuts down. `bound` (when given) receives the
// port actually bound, 0 when binding failed; tests use port 0.
void tcp_video_listener(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                        std::uint16_t port, std::function<void(std::uint16_t)> bound = {});
void tcp_video_listener_with(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                             std::uint16_t port, TcpReceptionOptions options,
                             std::function<void(std::uint16_t)> bound = {});

}  // namespace kq
