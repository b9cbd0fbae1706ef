// Sustained frame rate and CPU time per frame of the media sender, sending synthetic streams
// back to back to a receiver on 127.0.0.1, over TCP ("KQT1") and over UDP fragments ("KQV1").
//
// Usage: media_sender_bench [seconds per case, default 5]
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/media_sender.h"

namespace {

using namespace std::chrono_literals;

// `mbps` is the average bit rate the synthetic stream aims for. `fps` sets both the group length
// and the frame timestamps.
struct StreamCase {
  const char* name;
  std::uint16_t width, height;
  double mbps;
  int fps;
};

// Counts only the calling thread's CPU time, so the receiver thread's work stays out of the
// per-frame figure.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One group of pictures: a key frame six times the average size every two seconds, the other
// frames sharing the rest, so the stream averages the wanted bit rate.
std::vector<kq::EncodedFrame> synthetic_gop(const StreamCase& c) {
  const int gop = c.fps * 2;
  // For 1080p60 at 40 Mbit/s the group is 120 frames and the average frame is 83,333 bytes. The
  // key frame is 500,000 bytes, and each other frame is (10,000,000 - 500,000) / 119 = 79,831
  // bytes.
  const double average = c.mbps * 1e6 / 8.0 / c.fps;
  const auto key_size = static_cast<std::size_t>(average * 6);
  const auto other_size = static_cast<std::size_t>((average * gop - key_size) / (gop - 1));
  std::vector<kq::EncodedFrame> frames(gop);
  // A fixed seed gives the same payload bytes on every run. Each byte is the top byte of a linear
  // congruential step.
  std::uint32_t seed = 12345;
  for (int i = 0; i < gop; ++i) {
    kq::EncodedFrame& f = frames[i];
    f.width = c.width;
    f.height = c.height;
    f.codec = 0;
    f.flags = i == 0 ? kq::kFrameKey : 0;
    f.payload.resize(i == 0 ? key_size : other_size);
    for (auto& b : f.payload) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
  }
  return frames;
}

struct Figures {
  double fps = 0;
  double cpu_us_per_frame = 0;
  double mbps = 0;
  double delivered = 0;  // share of the sent bytes the receiver got
};

Figures run_case(const StreamCase& c, bool tcp, double seconds) {
  const kq::IpAddress lo = kq::IpAddress::loopback_v4();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  std::thread receiver;
  std::uint16_t tcp_port = 0;
  kq::SocketAddress target{lo, 0};

  auto udp_rx = kq::UdpSocket::bind(kq::SocketAddress{lo, 0});
  // The UDP socket is bound in both modes because its port is the send target. The 16 MiB receive
  // buffer and the 100 ms timeout let the receive loop check `done` regularly.
  if (!udp_rx) std::abort();
  (void)udp_rx->set_receive_buffer_size(16 << 20);
  (void)udp_rx->set_receive_timeout(100ms);
  target.port = udp_rx->local_address()->port;

  auto listener = kq::TcpListener::bind(kq::SocketAddress{lo, 0});
  if (!listener) std::abort();
  tcp_port = listener->local_address()->port;
  if (tcp) {
    receiver = std::thread([&] {
      // If nothing connects within 5 s, the thread ends and `received` stays 0.
      auto conn = listener->accept_for(5000ms);
      if (!conn || !conn->has_value()) return;
      kq::TcpStream& in = (*conn)->stream;
      (void)in.set_receive_timeout(100ms);
      std::vector<std::uint8_t> buffer(1 << 20);
      while (!done.load()) {
        auto got = in.read_some(buffer);
        // A read of zero bytes means the sender closed the connection.
        if (got && *got == 0) break;
        if (got) received += *got;
      }
    });
  } else {
    listener->close();  // refused: every frame goes as fragments
    receiver = std::thread([&] {
      std::vector<std::uint8_t> buffer(65536);
      while (!done.load()) {
        auto got = udp_rx->receive_from(buffer);
        if (got) received += got->size;
      }
    });
  }

  auto tx = kq::UdpSocket::bind(kq::SocketAddress{kq::IpAddress::any_v4(), 0});
  if (!tx) std::abort();
  kq::MediaSenderOptions options;
  options.tcp_port = tcp_port;
  kq::MediaSender sender(std::move(tx).value(), options);
  const std::vector<kq::SocketAddress> targets{target};
  std::vector<kq::EncodedFrame> gop = synthetic_gop(c);

  // Frames back to back, whole groups of pictures, until `seconds` of wall time have passed.
  std::uint32_t frames = 0;
  std::uint64_t sent = 0;
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  // Sending stops only at a group boundary after time is up. If time runs out at frame 250 with
  // 120-frame groups, frames continue to 360.
  while (frames % gop.size() != 0 || std::chrono::steady_clock::now() < until) {
    kq::EncodedFrame& f = gop[frames % gop.size()];
    f.frame_no = frames + 1;
    // Frame 60 at 60 fps gets a timestamp of 1,000,000 us.
    f.timestamp_us = static_cast<std::uint64_t>(frames) * 1'000'000 / c.fps;
    // The value send returns is summed as bytes for the bit rate and the delivered share.
    sent += sender.send(f, targets);
    ++frames;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - cpu0;
  // The pause lets the receiver take data still in flight before `done` stops it. The pause falls
  // outside the measured wall and CPU time.
  std::this_thread::sleep_for(300ms);
  done = true;
  receiver.join();

  Figures fig;
  fig.fps = frames / wall;
  fig.cpu_us_per_frame = cpu / frames * 1e6;
  fig.mbps = static_cast<double>(sent) * 8 / wall / 1e6;
  // Reports 0 when nothing was sent, avoiding a division by zero.
  fig.delivered = sent ? static_cast<double>(received.load()) / static_cast<double>(sent) : 0;
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const StreamCase cases[] = {{"1080p60 at 40 Mbit/s", 1920, 1080, 40, 60},
                              {"2160p60 at 150 Mbit/s", 3840, 2160, 150, 60}};
  // Prints a Markdown table, one row per stream and path.
  std::printf("| stream | path | frames/s sustained | CPU per frame | Mbit/s sent | received |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const StreamCase& c : cases) {
    for (bool tcp : {true, false}) {
      Figures f = run_case(c, tcp, seconds);
      std::printf("| %s | %s | %.0f | %.1f us | %.0f | %.1f %% |\n", c.name,
                  tcp ? "TCP \"KQT1\"" : "UDP \"KQV1\" fragments", f.fps, f.cpu_us_per_frame,
                  f.mbps, f.delivered * 100);
      std::fflush(stdout);
    }
  }
  return 0;
}
