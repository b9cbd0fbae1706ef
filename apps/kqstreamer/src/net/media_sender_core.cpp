/*
 * Decides, for each frame and each target, between the open TCP connection, a new connect and
 * paced UDP, and keeps connections and retry instants between frames. deliver gathers every target
 * that cannot take the frame over TCP, then sends the datagrams to all of them in one paced pass.
 */
#include "net/media_sender_core.h"

namespace kq {

std::uint64_t send_paced(const std::vector<std::vector<std::uint8_t>>& datagrams,
                         std::span<const std::size_t> targets, MediaTransport& net,
                         MediaClock& clock) {
  std::uint64_t sent = 0;
  std::int64_t burst_start = clock.now_ns();
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto& datagram = datagrams[i];
    for (std::size_t target : targets) {
      if (net.send_datagram(target, datagram)) sent += datagram.size();
    }
    // With 30 datagrams it waits after the 12th and the 24th, and not after the last 6. Bursts
    // count datagrams, not sends, so with 3 targets one burst is 36 sends.
    if ((i + 1) % kFragmentsPerBurst == 0) {
      while (clock.now_ns() - burst_start < kBurstSpacingNs) clock.pause();
      burst_start = clock.now_ns();
    }
  }
  return sent;
}

bool FrameDelivery::write_frame(MediaStream& stream, const FrameOnWire& frame) {
  // && skips the payload once the header write has failed.
  return stream.write_all(frame.tcp_header) && stream.write_all(frame.payload);
}

void FrameDelivery::connect_at_start(std::span<const std::string> ip_keys) {
  const std::int64_t budget_end = clock_.now_ns() + kStartConnectBudgetNs;
  for (std::size_t t = 0; t < ip_keys.size(); ++t) {
    const std::string& ip = ip_keys[t];
    if (connections_.count(ip) != 0) continue;
    int attempts = 0;
    // Both the attempt count and the shared budget bound this loop; once the budget is spent,
    // later addresses get no attempt and no retry instant.
    while (attempts < kStartConnectAttempts && clock_.now_ns() < budget_end) {
      ++attempts;
      if (std::unique_ptr<MediaStream> fresh = net_.connect(t)) {
        connections_[ip] = std::move(fresh);
        break;
      }
    }
    // An address the budget left untried is tried by the first frame, as any other.
    if (attempts > 0 && connections_.count(ip) == 0) {
      retry_after_[ip] = clock_.now_ns() + kRetryAfterConnectFailNs;
    }
  }
}

std::uint64_t FrameDelivery::deliver(const FrameOnWire& frame,
                                     std::span<const std::string> ip_keys) {
  const std::uint64_t tcp_bytes = frame.tcp_header.size() + frame.payload.size();
  std::uint64_t sent = 0;
  std::vector<std::size_t> udp_targets;

  for (std::size_t t = 0; t < ip_keys.size(); ++t) {
    const std::string& ip = ip_keys[t];
    if (auto open = connections_.find(ip); open != connections_.end()) {
      if (write_frame(*open->second, frame)) {
        sent += tcp_bytes;
      } else {
        // Erasing destroys the broken stream; the address then waits 2 s before a new connect, and
        // this frame goes by UDP.
        connections_.erase(open);
        retry_after_[ip] = clock_.now_ns() + kRetryAfterWriteFailNs;
        udp_targets.push_back(t);
      }
      continue;
    }
    if (auto wait = retry_after_.find(ip);
        wait != retry_after_.end() && clock_.now_ns() < wait->second) {
      udp_targets.push_back(t);
      continue;
    }
    std::unique_ptr<MediaStream> fresh = net_.connect(t);
    if (!fresh) {
      retry_after_[ip] = clock_.now_ns() + kRetryAfterConnectFailNs;
      udp_targets.push_back(t);
      continue;
    }
    if (write_frame(*fresh, frame)) {
      connections_[ip] = std::move(fresh);
      sent += tcp_bytes;
    } else {
      udp_targets.push_back(t);  // closed here; the next frame connects again
    }
  }

  if (!udp_targets.empty()) sent += send_paced(frame.datagrams(), udp_targets, net_, clock_);
  return sent;
}

}  // namespace kq
