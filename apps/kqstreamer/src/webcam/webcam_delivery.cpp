#include "webcam/webcam_delivery.h"

#include <chrono>
#include <set>

#include "kq/proto/byte_stream.h"

namespace kq {
namespace {

// A webcam connection as the protocol's writers see it: it only sends, and each send takes
// every byte or fails.
class SendOnlyBytes final : public ByteStream {
 public:
  explicit SendOnlyBytes(MediaStream& stream) : stream_(stream) {}
  Result<std::size_t> send_some(std::span<const std::uint8_t> bytes) override {
    if (!stream_.write_all(bytes)) return make_error("envío de la webcam");
    return bytes.size();
  }
  Result<std::size_t> receive_some(std::span<std::uint8_t>) override {
    return make_error("la conexión de la webcam solo envía");
  }

 private:
  MediaStream& stream_;
};

bool write_frame(MediaStream& stream, const VideoFrameInfo& frame,
                 std::span<const std::uint8_t> payload) {
  SendOnlyBytes bytes(stream);
  return write_tcp_video_frame(bytes, frame.frame_no, frame.timestamp_us, frame.width,
                               frame.height, frame.codec_index, frame.flags, payload)
      .ok();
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

std::size_t WebcamDelivery::deliver(const VideoFrameInfo& frame,
                                    std::span<const std::uint8_t> payload,
                                    const std::vector<SocketAddress>& targets) {
  std::set<std::string> listed;
  std::size_t reached = 0;
  for (const SocketAddress& target : targets) {
    const std::string ip = target.ip.to_string();
    if (!listed.insert(ip).second) continue;  // this computer has had the frame

    if (auto open = connections_.find(ip); open != connections_.end()) {
      if (write_frame(*open->second, frame, payload)) {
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
    if (write_frame(*fresh, frame, payload)) {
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
