/*
 * Binds the platform-free FrameDelivery to real sockets and the steady clock, and runs it on the
 * video sender thread. MediaSender::Impl owns a SocketTransport and a FrameDelivery. Each send or
 * start-up connect derives IP keys from the caller's target list and lends that list to the
 * transport for the call alone, so transport indices and delivery keys line up. video_send_loop
 * drives one MediaSender per queue until the queue is closed.
 */
#include "net/media_sender.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/media_sender_thread.h"

#include "config/log.h"
#include "kq/proto/media.h"

namespace kq {

namespace {

class SteadyClock final : public MediaClock {
 public:
  // Nanoseconds since the steady clock's epoch; callers only subtract and compare readings.
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A CPU spin hint for the pacing busy wait; on other architectures it does nothing and the wait
  // simply spins.
  void pause() override {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
};

class TcpMediaStream final : public MediaStream {
 public:
  explicit TcpMediaStream(TcpStream stream) : stream_(std::move(stream)) {}
  bool write_all(std::span<const std::uint8_t> bytes) override {
    return stream_.write_all(bytes).ok();
  }

 private:
  TcpStream stream_;
};

// The sockets behind the decisions, for the targets of the frame being sent.
class SocketTransport final : public MediaTransport {
 public:
  SocketTransport(UdpSocket socket, std::uint16_t tcp_port)
      : socket_(std::move(socket)), tcp_port_(tcp_port) {}

  // The pointer is valid only during one connect_at_start or send call; connect and send_datagram
  // index it with the position FrameDelivery passes.
  void use_targets(const std::vector<SocketAddress>* targets) { targets_ = targets; }

  std::unique_ptr<MediaStream> connect(std::size_t target) override {
    // Only the target's IP is kept and the port becomes the main-video TCP port, so targets on one
    // computer connect to the same place.
    SocketAddress remote{(*targets_)[target].ip, tcp_port_};
    auto stream = TcpStream::connect(remote, std::chrono::milliseconds(kMediaConnectTimeoutMs));
    if (!stream) return nullptr;
    (void)stream->set_nodelay(true);
    (void)stream->set_send_timeout(std::chrono::milliseconds(kMediaSendTimeoutMs));
    return std::make_unique<TcpMediaStream>(std::move(stream).value());
  }

  bool send_datagram(std::size_t target, std::span<const std::uint8_t> datagram) override {
    return socket_.send_to(datagram, (*targets_)[target]).ok();
  }

 private:
  UdpSocket socket_;
  std::uint16_t tcp_port_;
  const std::vector<SocketAddress>* targets_ = nullptr;
};

// The connection keys of the targets: their IP addresses.
std::vector<std::string> target_ip_keys(const std::vector<SocketAddress>& targets) {
  std::vector<std::string> keys;
  keys.reserve(targets.size());
  for (const SocketAddress& target : targets) keys.push_back(target.ip.to_string());
  return keys;
}

}  // namespace

struct MediaSender::Impl {
  // Members are built in declaration order, so clock is set after steady exists, and delivery gets
  // net and *clock once both are ready; reordering the members would hand FrameDelivery unbuilt
  // objects.
  Impl(UdpSocket socket, MediaSenderOptions opts)
      : options(std::move(opts)),
        clock(options.clock ? options.clock : &steady),
        net(std::move(socket), options.tcp_port),
        delivery(net, *clock) {}

  MediaSenderOptions options;
  SteadyClock steady;
  MediaClock* clock;
  SocketTransport net;
  FrameDelivery delivery;
};

MediaSender::MediaSender(UdpSocket socket, MediaSenderOptions options)
    : impl_(std::make_unique<Impl>(std::move(socket), std::move(options))) {}

MediaSender::~MediaSender() = default;

std::size_t MediaSender::open_connections() const { return impl_->delivery.open_connections(); }

void MediaSender::connect_at_start(const std::vector<SocketAddress>& targets) {
  const std::vector<std::string> keys = target_ip_keys(targets);
  impl_->net.use_targets(&targets);
  impl_->delivery.connect_at_start(keys);
  impl_->net.use_targets(nullptr);
}

std::uint64_t MediaSender::send(const EncodedFrame& frame,
                                const std::vector<SocketAddress>& targets) {
  if (targets.empty()) return 0;
  // Checked before any header is built, so neither payload_len's 32-bit cast nor the fragmenting
  // sees an oversized frame.
  if (frame.payload.size() > kMaxVideoFrameBytes) {
    std::string line = "[STREAM] Cuadro de video demasiado grande, descartado: " +
                       std::to_string(frame.payload.size()) + " bytes (cuadro " +
                       std::to_string(frame.frame_no) + ")";
    if (impl_->options.log) {
      impl_->options.log(line);
    } else {
      write_log(line);
    }
    return 0;
  }

  TcpVideoFrameHeader tcp;
  tcp.frame_no = frame.frame_no;
  tcp.timestamp_us = frame.timestamp_us;
  tcp.width = frame.width;
  tcp.height = frame.height;
  // The stream header's codec field is the codec index plus one: index 0 is sent as 1.
  tcp.codec = static_cast<std::uint8_t>(frame.codec + 1);
  tcp.flags = frame.flags;
  tcp.payload_len = static_cast<std::uint32_t>(frame.payload.size());
  const auto header = encode_tcp_video_frame_header(tcp);

  VideoFrameInfo info;
  info.frame_no = frame.frame_no;
  info.timestamp_us = frame.timestamp_us;
  info.width = frame.width;
  info.height = frame.height;
  info.codec_index = frame.codec;
  info.flags = frame.flags;

  FrameOnWire wire;
  wire.tcp_header = header;
  wire.payload = frame.payload;
  // The lambda captures locals by reference. It runs only inside deliver below, before send
  // returns, so info and frame are still alive.
  wire.datagrams = [&info, &frame] {
    auto datagrams = fragment_video_frame(info, frame.payload);
    // The size was checked above, so the cut cannot be refused.
    return datagrams ? std::move(datagrams).value() : std::vector<std::vector<std::uint8_t>>{};
  };

  const std::vector<std::string> keys = target_ip_keys(targets);
  impl_->net.use_targets(&targets);
  std::uint64_t sent = impl_->delivery.deliver(wire, keys);
  impl_->net.use_targets(nullptr);
  return sent;
}

void video_send_loop(FrameReceiver frames, std::shared_ptr<MediaTargets> targets,
                     UdpSocket socket, std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes,
                     MediaSenderOptions options) {
  MediaSender sender(std::move(socket), std::move(options));
  // An empty first snapshot skips the start-up connects; the first frame then connects inside
  // deliver.
  if (std::vector<SocketAddress> first = targets->snapshot(); !first.empty()) {
    sender.connect_at_start(first);
  }
  while (std::optional<EncodedFrame> frame = frames.take()) {
    std::vector<SocketAddress> list = targets->snapshot();
    if (list.empty()) continue;
    std::uint64_t sent = sender.send(*frame, list);
    sent_bytes->fetch_add(sent);
  }
}

void start_video_sender(FrameReceiver frames, std::shared_ptr<MediaTargets> targets,
                        UdpSocket socket, std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes) {
  try {
    // The thread is detached, so everything it uses is moved into the lambda and nothing refers to
    // this stack frame.
    std::thread([frames = std::move(frames), targets = std::move(targets),
                 socket = std::move(socket), sent_bytes = std::move(sent_bytes)]() mutable {
      name_current_thread(kMediaSenderThreadName);
      video_send_loop(std::move(frames), std::move(targets), std::move(socket),
                      std::move(sent_bytes));
    }).detach();
  } catch (const std::system_error&) {
    std::abort();  // the program cannot run without its threads
  }
}

}  // namespace kq
