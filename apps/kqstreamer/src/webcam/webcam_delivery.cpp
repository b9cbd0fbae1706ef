#include "webcam/webcam_delivery.h"

#include <chrono>
#include <set>

namespace kq {
namespace {

bool write_frame(MediaStream& stream, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> payload) {
  return stream.write_all(header) && stream.write_all(payload);
}

class TcpStreamWriter final : public MediaStream {
 public:
  explicit TcpStreamWriter(TcpStream stream) : stream_(std::move(stream)) {}
  bool write_all(std::span<const std::uint8_t> bytes) override {
    return stream_.write_all(bytes).ok();
  }

 private:
  TcpStream stream_;
};

class TcpWebcamLinks final : public WebcamLinks {
 public:
  explicit TcpWebcamLinks(std::uint16_t port) : port_(port) {}
  std::unique_ptr<MediaStream> connect(const IpAddress& ip) override {
    auto stream = TcpStream::connect(SocketAddress{ip, port_},
                                     std::chrono::milliseconds(kMediaConnectTimeoutMs));
    if (!stream) return nullptr;
    (void)stream->set_nodelay(true);
    (void)stream->set_send_timeout(std::chrono::milliseconds(kMediaSendTimeoutMs));
    return std::make_unique<TcpStreamWriter>(std::move(stream).value());
  }

 private:
  std::uint16_t port_;
};

}  // namespace

std::unique_ptr<WebcamLinks> make_tcp_webcam_links(std::uint16_t port) {
  return std::make_unique<TcpWebcamLinks>(port);
}

std::size_t WebcamDelivery::deliver(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> payload,
                                    const std::vector<SocketAddress>& targets) {
  std::set<std::string> listed;
  std::size_t reached = 0;
  for (const SocketAddress& target : targets) {
    const std::string ip = target.ip.to_string();
    if (!listed.insert(ip).second) continue;  // this computer has had the frame

    if (auto open = connections_.find(ip); open != connections_.end()) {
      if (write_frame(*open->second, header, payload)) {
        ++reached;
      } else {
        connections_.erase(open);
        retry_after_[ip] = clock_.now_ns() + kRetryAfterWriteFailNs;
      }
      continue;
    }
    if (auto wait = retry_after_.find(ip);
        wait != retry_after_.end() && clock_.now_ns() < wait->second) {
      continue;
    }
    std::unique_ptr<MediaStream> fresh = links_.connect(target.ip);
    if (!fresh) {
      retry_after_[ip] = clock_.now_ns() + kRetryAfterConnectFailNs;
      continue;
    }
    retry_after_.erase(ip);
    if (write_frame(*fresh, header, payload)) {
      connections_[ip] = std::move(fresh);
      ++reached;
    }  // else closed here; the next frame connects again
  }

  // Receivers that are no longer destinations: their connections close.
  std::erase_if(connections_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
  // A wait of a computer no longer listed is kept until it runs out, so a receiver that leaves
  // and comes back is still asked at most once per wait.
  const std::int64_t now = clock_.now_ns();
  std::erase_if(retry_after_, [&](const auto& entry) {
    return listed.count(entry.first) == 0 && now >= entry.second;
  });
  return reached;
}

}  // namespace kq
