/*
 * Turns the byte streams of TCP video connections into ReceivedFrame records for a FrameQueue. A
 * listener thread accepts connections and starts one reader thread for each; the reader waits for
 * bytes in 500 ms steps and feeds them to a TcpFrameParser, which hands each complete frame to a
 * callback that stamps the sender's address and pushes it. The listener and its readers share only
 * an atomic count of open connections, raised before a reader starts and lowered when it ends or
 * cannot start. The parser keeps a partly read header or payload between calls, so bytes may come
 * in pieces of any size.
 */
#include "tcp_video.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "hub.h"
#include "kq/proto/media.h"
#include "socket_wait.h"
#include "wait.h"

namespace kq {

namespace {

// The smallest first allocation for a payload; memory then grows only as the frame's bytes arrive,
// never straight to the announced length.
constexpr std::size_t kFirstPayloadStep = 64 * 1024;

}  // namespace

Status TcpFrameParser::feed(std::span<const std::uint8_t> bytes,
                            const std::function<void(ReceivedFrame&&)>& deliver) {
  // Once a header was rejected the stream stays failed: every later call returns the same error
  // without looking at its bytes.
  if (failed_) return *failed_;
  while (!bytes.empty()) {
    if (!have_header_) {
      // Copies only what the header buffer still lacks; if the bytes run out first, the partial
      // header is kept and the loop ends until the next call.
      const std::size_t take = std::min(bytes.size(), sizeof(header_) - header_filled_);
      std::memcpy(header_ + header_filled_, bytes.data(), take);
      header_filled_ += take;
      bytes = bytes.subspan(take);
      if (header_filled_ < sizeof(header_)) break;
      const auto h = decode_tcp_video_frame_header(std::span<const std::uint8_t>(header_, sizeof(header_)));
      // Checks run in order (magic, then codec 1 to 3, then a payload length of 1 to
      // kMaxVideoFrameBytes); the first one that fails is the error kept in failed_.
      if (h->magic != kMagicTcpVideo) failed_ = make_error("magic TCP video inválido");
      else if (h->codec < 1 || h->codec > 3) failed_ = make_error("codec inválido");
      else if (h->payload_len < 1 || h->payload_len > kMaxVideoFrameBytes)
        failed_ = make_error("tamaño de frame TCP fuera de rango");
      if (failed_) return *failed_;
      have_header_ = true;
      length_ = h->payload_len;
      frame_ = ReceivedFrame{};
      frame_.frame_no = h->frame_no;
      frame_.timestamp_us = h->timestamp_us;
      frame_.width = h->width;
      frame_.height = h->height;
      // The wire codec 1 to 3 is stored as 0 to 2.
      frame_.codec = static_cast<std::uint8_t>(h->codec - 1);
      frame_.flags = h->flags;
      payload_.clear();
      payload_filled_ = 0;
    }
    // The buffer grows with the bytes that came, doubling, never past the announced length.
    const std::size_t want = length_ - payload_filled_;
    // take stops at the frame's end, so any bytes of the next header stay in `bytes` for the next
    // pass of the loop.
    const std::size_t take = std::min(bytes.size(), want);
    if (payload_filled_ + take > payload_.size()) {
      // Growth at least doubles, starts at kFirstPayloadStep, covers the bytes in hand and never
      // exceeds length_: with length_ 100000, 65536 held and 20000 more bytes, next is max(131072,
      // 85536) = 131072, capped to 100000.
      std::size_t next = std::max<std::size_t>(kFirstPayloadStep, payload_.size() * 2);
      next = std::max(next, payload_filled_ + take);
      next = std::min<std::size_t>(next, length_);
      payload_.reserve(next);
      payload_.resize(next);
    }
    std::memcpy(payload_.data() + payload_filled_, bytes.data(), take);
    payload_filled_ += take;
    bytes = bytes.subspan(take);
    // The frame is complete: the header state is reset before deliver runs, so the next bytes of
    // this same call begin a new header.
    if (payload_filled_ == length_) {
      payload_.resize(length_);
      frame_.payload = std::move(payload_);
      // Reset after the move so the next frame starts from an empty buffer whatever state the move
      // left behind.
      payload_ = {};
      payload_filled_ = 0;
      have_header_ = false;
      header_filled_ = 0;
      deliver(std::move(frame_));
      frame_ = ReceivedFrame{};
    }
  }
  // All bytes are used; a partial header or payload stays for the next call.
  return ok_status();
}

// Runs until the hub shuts down, the wait or the read fails, the peer closes, or the parser
// reports an error.
void tcp_video_reader(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                      std::string peer, TcpStream stream) {
  std::vector<std::uint8_t> buffer(512 * 1024);
  TcpFrameParser parser;
  const auto deliver = [&](ReceivedFrame&& frame) {
    frame.sender_ip = peer;
    (void)queue->try_push(std::move(frame));  // a full queue drops the frame
  };
  while (!hub->shutdown.load()) {
    // The 500 ms step bounds how long a shutdown goes unnoticed while the peer is silent.
    Result<bool> ready = wait_readable(stream.native(), std::chrono::milliseconds(500));
    if (!ready) break;
    if (!*ready) continue;  // only the shutdown flag is looked at; a half-read frame is kept
    Result<std::size_t> got = stream.read_some(buffer);
    // A read of 0 bytes means the peer closed its side.
    if (!got || *got == 0) break;
    // A parse error ends the connection, since every later feed would return the same error.
    if (!parser.feed(std::span<const std::uint8_t>(buffer.data(), *got), deliver)) break;
  }
}

// Binds first and reports the result through `bound`, then accepts in 50 ms steps until shutdown.
void tcp_video_listener(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                        std::uint16_t port, std::function<void(std::uint16_t)> bound) {
  SocketAddress local;
  local.port = port;
  Result<TcpListener> listening = TcpListener::bind(local);
  if (!listening) {
    if (bound) bound(0);
    return;
  }
  TcpListener listener = std::move(listening).value();
  if (bound) bound(listener.local_address() ? listener.local_address()->port : 0);
  // Held by the listener and by every reader's lambda, so a reader still running can lower the
  // count after this function returns.
  auto connections = std::make_shared<std::atomic<std::size_t>>(0);
  while (!hub->shutdown.load()) {
    auto accepted = listener.accept_for(std::chrono::milliseconds(50));
    // An accept error pauses 200 ms, and ends the loop when the wait reports shutdown.
    if (!accepted) {
      if (!wait_unless_shutdown(*hub, std::chrono::milliseconds(200))) break;
      continue;
    }
    // No connection arrived within the 50 ms step.
    if (!*accepted) continue;
    AcceptedConnection connection = std::move(**accepted);
    // Only this thread raises the count, checking it first, so readers can only lower it and the
    // count never goes past the cap.
    if (connections->load() >= kMaxTcpConnectionsPerPort) continue;  // closed on leaving scope
    (void)connection.stream.set_nodelay(true);
    // Shared so the lambda can be copied into the thread start and the listener can still close
    // the stream when no thread starts.
    auto stream = std::make_shared<TcpStream>(std::move(connection.stream));
    std::string peer = connection.peer.ip.to_string();
    // Raised before the thread starts, so the next accept already sees this connection.
    connections->fetch_add(1);
    Status started = hub->threads.start([hub, queue, peer, stream, connections] {
      tcp_video_reader(hub, queue, peer, std::move(*stream));
      connections->fetch_sub(1);
    });
    if (!started) {
      // The count raised for this connection is given back, since no reader will lower it.
      connections->fetch_sub(1);
      stream->close();  // no thread for it: the sender sees the connection end
    }
  }
}

}  // namespace kq
