// The media sender: the thread that puts a session's main video on the network. It takes the
// encoded frames from the session's queue and sends each to every current media target:
// "KQT1" frames over a TCP connection to the target computer's main-video port while one can
// be had, "KQV1" UDP fragments to the target's own address and port otherwise. A frame larger
// than kMaxVideoFrameBytes (16 MiB, what receivers take) is dropped whole with a log line,
// never sent cut short.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kq/net/socket.h"
#include "net/media_sender_core.h"
#include "encode/frame_queue.h"
#include "net/media_targets.h"

namespace kq {

struct MediaSenderOptions {
  std::uint16_t tcp_port = kMainVideoTcpPort;
  // The log line for a dropped oversized frame; empty: the application log.
  std::function<void(const std::string&)> log;
  // The clock; empty: the system's steady clock.
  MediaClock* clock = nullptr;
};

// Sends frames over real sockets; keeps the connections and retry instants across frames.
class MediaSender {
 public:
  MediaSender(UdpSocket socket, MediaSenderOptions options = {});
  ~MediaSender();
  MediaSender(const MediaSender&) = delete;
  MediaSender& operator=(const MediaSender&) = delete;

  // Sends one frame to every target and returns the bytes sent.
  std::uint64_t send(const EncodedFrame& frame, const std::vector<SocketAddress>& targets);

  // Before the session's first frame: opens the connections to the targets
  // (FrameDelivery::connect_at_start).
  void connect_at_start(const std::vector<SocketAddress>& targets);

  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The thread body ("kq-video-tx"): first connects to the targets of the session's start, while
// the pipeline still opens its capture and encoder (the frames it queues meanwhile wait, the
// first of them kept); then, until the queue is closed and empty, takes every frame, sends
// it to a fresh copy of the targets and adds its bytes to `sent_bytes` in one addition. An
// empty target list discards the frame. At the end every connection is closed.
void video_send_loop(FrameReceiver frames, std::shared_ptr<MediaTargets> targets,
                     UdpSocket socket, std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes,
                     MediaSenderOptions options = {});

// Runs video_send_loop on a new thread named "kq-video-tx", not joined: it ends when the queue
// closes. A thread that cannot be started ends the process.
void start_video_sender(FrameReceiver frames, std::shared_ptr<MediaTargets> targets,
                        UdpSocket socket, std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes);

}  // namespace kq
