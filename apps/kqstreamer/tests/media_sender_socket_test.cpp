// The media sender over real loopback sockets: the "KQT1" stream, fragments when TCP is refused
// or stalls, the retry instants, and the thread's end when the queue closes.
#include "net/media_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const kq::IpAddress kLoopback = kq::IpAddress::loopback_v4();

// A clock the test moves by hand; busy waits move it by 1 microsecond per pause.
struct ManualClock : kq::MediaClock {
  std::atomic<std::int64_t> t{1'000'000'000};
  std::int64_t now_ns() override { return t.load(); }
  void pause() override { t += 1'000; }
};

kq::EncodedFrame make_frame(std::uint32_t no, std::size_t size) {
  kq::EncodedFrame f;
  f.frame_no = no;
  f.timestamp_us = 1'000'000ull * no;
  f.width = 1920;
  f.height = 1080;
  f.codec = 0;
  f.flags = kq::kFrameKey;
  f.payload.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 7 + no);
  return f;
}

kq::UdpSocket bind_udp() {
  auto s = kq::UdpSocket::bind(kq::SocketAddress{kLoopback, 0});
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error_text());
  return std::move(s).value();
}

std::uint16_t port_of(const kq::UdpSocket& s) { return s.local_address()->port; }

// A TCP port on loopback with nobody listening.
std::uint16_t closed_tcp_port() {
  auto listener = kq::TcpListener::bind(kq::SocketAddress{kLoopback, 0});
  EXPECT_TRUE(listener.ok());
  return listener->local_address()->port;  // closed when the listener goes
}

// Reads the fragments of one frame from the receiver's UDP socket and joins their slices.
struct Fragments {
  std::size_t count = 0;
  Bytes joined;
  std::vector<Bytes> datagrams;
};

Fragments receive_fragments(kq::UdpSocket& rx, std::size_t expected) {
  Fragments out;
  (void)rx.set_receive_timeout(2s);
  Bytes buffer(65536);
  while (out.count < expected) {
    auto got = rx.receive_from(buffer);
    if (!got) break;
    Bytes d(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
    out.joined.insert(out.joined.end(), d.begin() + 32, d.end());
    out.datagrams.push_back(std::move(d));
    ++out.count;
  }
  return out;
}

TEST(MediaSenderSockets, TcpFrameBytesOnTheWire) {
  auto listener = kq::TcpListener::bind(kq::SocketAddress{kLoopback, 0});
  ASSERT_TRUE(listener.ok());
  kq::MediaSenderOptions options;
  options.tcp_port = listener->local_address()->port;
  kq::MediaSender sender(bind_udp(), options);

  kq::EncodedFrame frame = make_frame(7, 50000);
  frame.timestamp_us = 1'000'000;
  std::vector<kq::SocketAddress> targets{{kLoopback, 47922}};
  EXPECT_EQ(sender.send(frame, targets), 50000u + 28u);

  auto conn = listener->accept_for(2000ms);
  ASSERT_TRUE(conn.ok() && conn->has_value());
  kq::TcpStream& in = (*conn)->stream;
  (void)in.set_receive_timeout(2s);
  Bytes header(28), payload(50000);
  ASSERT_TRUE(in.read_exact(header).ok());
  ASSERT_TRUE(in.read_exact(payload).ok());
  const Bytes golden{0x31, 0x54, 0x51, 0x4B, 0x07, 0x00, 0x00, 0x00, 0x40, 0x42,
                     0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04,
                     0x01, 0x01, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00};
  EXPECT_EQ(header, golden);
  EXPECT_EQ(payload, frame.payload);
}

TEST(MediaSenderSockets, RefusedTcpFallsBackToFragmentsAndReconnectsAfterThreeSeconds) {
  ManualClock clock;
  kq::UdpSocket rx = bind_udp();
  const std::uint16_t tcp_port = closed_tcp_port();
  kq::MediaSenderOptions options;
  options.tcp_port = tcp_port;
  options.clock = &clock;
  kq::MediaSender sender(bind_udp(), options);
  std::vector<kq::SocketAddress> targets{{kLoopback, port_of(rx)}};

  // Refused: the frame arrives as three fragments at the receiver's own port.
  kq::EncodedFrame frame = make_frame(1, 2701);
  EXPECT_EQ(sender.send(frame, targets), 2701u + 3 * 32u);
  Fragments got = receive_fragments(rx, 3);
  ASSERT_EQ(got.count, 3u);
  EXPECT_EQ(got.joined, frame.payload);
  const Bytes magic{0x31, 0x56, 0x51, 0x4B};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), got.datagrams[i].begin()));
    EXPECT_EQ(got.datagrams[i][8], i);   // index
    EXPECT_EQ(got.datagrams[i][10], 3);  // count
  }

  // The receiver starts listening; the sender leaves it alone until 3 s have passed.
  auto listener = kq::TcpListener::bind(kq::SocketAddress{kLoopback, tcp_port});
  ASSERT_TRUE(listener.ok()) << listener.error_text();
  clock.t += 3'000'000'000 - 1'000'000;
  EXPECT_EQ(sender.send(make_frame(2, 100), targets), 100u + 32u);
  EXPECT_EQ(receive_fragments(rx, 1).count, 1u);
  auto none = listener->accept_for(50ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  clock.t += 1'000'000;
  EXPECT_EQ(sender.send(make_frame(3, 100), targets), 100u + 28u);
  auto conn = listener->accept_for(2000ms);
  ASSERT_TRUE(conn.ok() && conn->has_value());
  Bytes header(28);
  (void)(*conn)->stream.set_receive_timeout(2s);
  ASSERT_TRUE((*conn)->stream.read_exact(header).ok());
  EXPECT_EQ(header[4], 3);  // frame 3 came over TCP
  EXPECT_EQ(sender.open_connections(), 1u);
}

TEST(MediaSenderSockets, StalledReaderSwitchesToFragments) {
  // The sender's clock is the test's own: its 3 s before it tries TCP again do not pass while a
  // busy machine takes its time between the give-up and the next frame.
  ManualClock clock;
  kq::UdpSocket rx = bind_udp();
  auto listener = kq::TcpListener::bind(kq::SocketAddress{kLoopback, 0});
  ASSERT_TRUE(listener.ok());
  kq::MediaSenderOptions options;
  options.tcp_port = listener->local_address()->port;
  options.clock = &clock;
  kq::MediaSender sender(bind_udp(), options);
  std::vector<kq::SocketAddress> targets{{kLoopback, port_of(rx)}};

  ASSERT_EQ(sender.send(make_frame(1, 100), targets), 128u);
  auto conn = listener->accept_for(2000ms);
  ASSERT_TRUE(conn.ok() && conn->has_value());  // accepted, and never read

  // Large frames fill the socket buffers; the first send that blocks gives up after the send
  // time-out and the frame leaves as fragments.
  auto work = std::async(std::launch::async, [&] {
    for (std::uint32_t no = 2; no < 200; ++no) {
      auto begun = std::chrono::steady_clock::now();
      std::uint64_t sent = sender.send(make_frame(no, 4 << 20), targets);
      if (sender.open_connections() == 0) {
        return std::make_pair(sent, std::chrono::steady_clock::now() - begun);
      }
    }
    return std::make_pair(std::uint64_t{0}, std::chrono::steady_clock::duration{});
  });
  ASSERT_EQ(work.wait_for(30s), std::future_status::ready) << "the blocked send never gave up";
  auto [sent, took] = work.get();
  const std::uint64_t fragments = ((4u << 20) + 1349) / 1350;
  EXPECT_EQ(sent, (4u << 20) + 32u * fragments);  // the whole frame went as fragments
  // The send time-out is 400 ms; the rest is the frame's paced fragments and a loaded machine.
  EXPECT_LT(took, 3s);

  // Frames right after go to the receiver's own UDP port.
  kq::UdpSocket drain = std::move(rx);
  (void)drain.set_receive_buffer_size(8 << 20);
  Bytes buffer(65536);
  (void)drain.set_receive_timeout(10ms);
  while (drain.receive_from(buffer).ok()) {
  }
  EXPECT_EQ(sender.send(make_frame(500, 1000), targets), 1000u + 32u);
  Fragments got = receive_fragments(drain, 1);
  ASSERT_EQ(got.count, 1u);
  EXPECT_EQ(got.datagrams[0][4], 500 & 0xFF);
}

TEST(MediaSenderSockets, LoopEndsWhenTheQueueClosesAndCountsItsBytes) {
  auto listener = kq::TcpListener::bind(kq::SocketAddress{kLoopback, 0});
  ASSERT_TRUE(listener.ok());
  auto [tx, rx] = kq::make_frame_queue();
  auto targets = std::make_shared<kq::MediaTargets>();
  auto sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::string> log;
  std::mutex log_lock;
  kq::MediaSenderOptions options;
  options.tcp_port = listener->local_address()->port;
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(log_lock);
    log.push_back(line);
  };
  std::thread loop(kq::video_send_loop, std::move(rx), targets, bind_udp(), sent_bytes, options);

  // No targets yet: taken and discarded.
  ASSERT_TRUE(tx.offer(make_frame(1, 500)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent_bytes->load(), 0u);

  targets->replace({{kLoopback, 47922}});
  ASSERT_TRUE(tx.offer(make_frame(2, 500)));
  auto conn = listener->accept_for(2000ms);
  ASSERT_TRUE(conn.ok() && conn->has_value());
  kq::TcpStream& in = (*conn)->stream;
  (void)in.set_receive_timeout(2s);
  Bytes header(28), payload(500);
  ASSERT_TRUE(in.read_exact(header).ok());
  ASSERT_TRUE(in.read_exact(payload).ok());
  EXPECT_EQ(header[4], 2);

  // A frame over the limit is dropped whole, with a log line; nothing reaches the receiver.
  while (!tx.offer(make_frame(3, kq::kMaxVideoFrameBytes + 1))) std::this_thread::sleep_for(1ms);
  while (!tx.offer(make_frame(4, 10))) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(in.read_exact(header).ok());
  EXPECT_EQ(header[4], 4);
  ASSERT_TRUE(in.read_exact(std::span<std::uint8_t>(payload.data(), 10)).ok());

  tx.close();
  loop.join();  // ends once the queue is closed and empty
  EXPECT_EQ(sent_bytes->load(), (500u + 28u) + (10u + 28u));
  Bytes rest(1);
  auto end = in.read_some(rest);
  ASSERT_TRUE(end.ok()) << end.error_text();
  EXPECT_EQ(*end, 0u);  // the connection was closed
  std::lock_guard<std::mutex> g(log_lock);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[STREAM]"), std::string::npos);
}

}  // namespace
