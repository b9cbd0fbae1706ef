/*
 * Tests for TCP video reception: TcpFrameParser, which cuts a byte stream into frames, and the
 * listener that accepts connections, parses each one and pushes frames into a FrameQueue.
 * tcp_frame builds a wire frame from header fields and a payload, and it can override the
 * announced length, codec and magic to make bad headers. Listener runs the listener on a hub
 * thread at a port the system picks. It waits for the port callback before tests connect and stops
 * through hub->shutdown and join_all on destruction.
 */
#include "receive/tcp_video.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Passing 0xFFFFFFFF as announced means the real payload size is used, so a test can announce a
// length different from the bytes it sends.
std::vector<std::uint8_t> tcp_frame(std::uint32_t frame_no, std::vector<std::uint8_t> payload,
                                    std::uint8_t codec = 2, std::uint32_t announced = 0xFFFFFFFF,
                                    std::uint32_t magic = kMagicTcpVideo) {
  TcpVideoFrameHeader h;
  h.magic = magic;
  h.frame_no = frame_no;
  h.timestamp_us = 5000 + frame_no;
  h.width = 1280;
  h.height = 720;
  h.codec = codec;
  h.flags = kFrameKey | kFrameHdr;
  h.payload_len = announced == 0xFFFFFFFF ? static_cast<std::uint32_t>(payload.size()) : announced;
  const auto head = encode_tcp_video_frame_header(h);
  std::vector<std::uint8_t> out(head.size() + payload.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// The same three-frame stream (1000, 2000 and 3000 byte payloads) is fed in pieces of 1, 7 and 28
// bytes and all at once. Each split must yield the same frames and leave the parser between
// frames.
TEST(TcpFrameParser, FramesArriveWhateverTheReadSizes) {
  std::vector<std::uint8_t> stream;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto f = tcp_frame(n, std::vector<std::uint8_t>(n * 1000, static_cast<std::uint8_t>(n)), static_cast<std::uint8_t>(n));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(28), std::size_t(100000)}) {
    TcpFrameParser parser;
    std::vector<ReceivedFrame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      ASSERT_TRUE(parser.feed(std::span<const std::uint8_t>(stream.data() + at, n),
                              [&](ReceivedFrame&& f) { frames.push_back(std::move(f)); }));
    }
    ASSERT_EQ(frames.size(), 3u) << piece;
    for (std::uint32_t n = 1; n <= 3; ++n) {
      const ReceivedFrame& f = frames[n - 1];
      EXPECT_EQ(f.frame_no, n);
      EXPECT_EQ(f.timestamp_us, 5000u + n);
      EXPECT_EQ(f.width, 1280);
      EXPECT_EQ(f.height, 720);
      EXPECT_EQ(f.codec, n - 1);  // codec bytes 1, 2, 3 are HEVC, H.264, AV1
      EXPECT_EQ(f.flags, kFrameKey | kFrameHdr);
      EXPECT_EQ(f.payload, FrameBytes(n * 1000, static_cast<std::uint8_t>(n)));
    }
    EXPECT_FALSE(parser.mid_frame());
  }
}

// The header checks run magic first, then codec. The length must be 1 to 16777216 (2^24) bytes: 0
// and 16777217 fail, while 16777216 passes and the parser waits for the rest.
TEST(TcpFrameParser, BadHeadersEndTheStream) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {tcp_frame(1, {1}, 2, 0), "tamaño de frame TCP fuera de rango"},
      {tcp_frame(1, {1}, 2, 16777217), "tamaño de frame TCP fuera de rango"},
      {tcp_frame(1, {1}, 2, 16777216), nullptr},
      {tcp_frame(1, {1}, 0), "codec inválido"},
      {tcp_frame(1, {1}, 4), "codec inválido"},
      {tcp_frame(1, {1}, 2, 0xFFFFFFFF, kMagicFragment), "magic TCP video inválido"},
      {tcp_frame(1, {1}, 9, 0, kMagicFragment), "magic TCP video inválido"},  // magic first
      {tcp_frame(1, {1}, 0, 0), "codec inválido"},                            // then codec
  };
  for (const Case& c : cases) {
    TcpFrameParser parser;
    Status fed = parser.feed(c.bytes, [](ReceivedFrame&&) {});
    if (c.error == nullptr) {
      EXPECT_TRUE(fed);
      continue;
    }
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error_text(), c.error);
    // After an error the parser refuses even a valid frame and never calls back.
    EXPECT_FALSE(parser.feed(tcp_frame(2, {1}), [](ReceivedFrame&&) { FAIL(); }));
  }
}

// After a header announcing 16777216 bytes, the buffer holds at most 64 KiB. While 100000-byte
// blocks arrive, its capacity stays within twice the bytes received plus 64 KiB. The last partial
// block completes the frame, and all 16777216 bytes reach the callback.
TEST(TcpFrameParser, BufferGrowsOnlyWithTheBytesThatCame) {
  TcpFrameParser parser;
  std::size_t delivered = 0;
  const auto count = [&](ReceivedFrame&& f) { delivered += f.payload.size(); };
  auto head = tcp_frame(1, {}, 2, 16777216);
  ASSERT_TRUE(parser.feed(head, count));
  EXPECT_LE(parser.held_capacity(), 64u * 1024);  // nothing sized from the announced length
  const std::vector<std::uint8_t> block(100000, 7);
  std::size_t sent = 0;
  while (sent + block.size() <= 16777216) {
    ASSERT_TRUE(parser.feed(block, count));
    sent += block.size();
    ASSERT_LE(parser.held_capacity(), 2 * sent + 64 * 1024);
  }
  ASSERT_TRUE(parser.feed(std::vector<std::uint8_t>(16777216 - sent, 7), count));
  EXPECT_EQ(delivered, 16777216u);
}

struct Listener {
  std::shared_ptr<HubState> hub = std::make_shared<HubState>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(8);
  std::uint16_t port = 0;
  Listener() {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    EXPECT_TRUE(hub->threads.start([this, &m, &cv, &ready] {
      // All connections of these tests come from one address: the per-address share is
      // looked at in reception_limits_test.
      TcpReceptionOptions options;
      options.max_per_address = kMaxTcpConnectionsPerPort;
      // The last argument reports the bound port, and the constructor blocks on the condition
      // variable until it has, so port is set before any connect.
      tcp_video_listener_with(hub, queue, 0, options, [&](std::uint16_t p) {
        std::lock_guard<std::mutex> lock(m);
        port = p;
        ready = true;
        cv.notify_all();
      });
    }));
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~Listener() {
    hub->shutdown.store(true);
    hub->threads.join_all();
  }
  TcpStream connect() {
    auto s = TcpStream::connect(*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), 2000ms);
    EXPECT_TRUE(s);
    return std::move(s).value();
  }
};

// A partial frame survives read timeouts. a sends its first 1000 bytes, pauses 1.2 s, then sends
// the rest. Meanwhile b's complete frame arrives first, and each frame carries the sender address
// 127.0.0.1.
TEST(TcpVideoListener, HalfReadFramesSurvivePausesAndPeersAreTagged) {
  Listener l;
  ASSERT_NE(l.port, 0);
  TcpStream a = l.connect();
  TcpStream b = l.connect();
  auto frame = tcp_frame(1, std::vector<std::uint8_t>(3000, 1));
  ASSERT_TRUE(a.write_all(std::span<const std::uint8_t>(frame.data(), 1000)));
  ASSERT_TRUE(b.write_all(tcp_frame(2, {2, 2})));
  std::this_thread::sleep_for(1200ms);  // longer than two read waits
  ASSERT_TRUE(a.write_all(std::span<const std::uint8_t>(frame.data() + 1000, frame.size() - 1000)));
  std::vector<ReceivedFrame> got;
  for (int i = 0; i < 2; ++i) {
    auto f = l.queue->pop_for(5000ms);
    ASSERT_TRUE(f);
    got.push_back(std::move(*f));
  }
  EXPECT_EQ(got[0].frame_no, 2u);
  EXPECT_EQ(got[0].sender_ip, "127.0.0.1");
  EXPECT_EQ(got[1].frame_no, 1u);
  EXPECT_EQ(got[1].payload.size(), 3000u);
}

// The port takes eight connections. Once all eight deliver, a ninth replaces streams[0], whose
// frame is oldest, and that connection closes. A bad codec then closes streams[1], a new
// connection takes the freed slot, and streams[2] keeps delivering, showing nobody else was
// replaced.
TEST(TcpVideoListener, AtMostEightConnectionsAndABadHeaderClosesOne) {
  Listener l;
  std::vector<TcpStream> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(l.connect());
  // Each of the eight delivers a frame, so all eight have their reader.
  for (std::uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(streams[i].write_all(tcp_frame(i, {1})));
    ASSERT_TRUE(l.queue->pop_for(5000ms));
    // The 10 ms gap gives each connection a distinct last-frame time, so the oldest is
    // unambiguous.
    std::this_thread::sleep_for(10ms);
  }
  // All eight delivered alike: a ninth takes the place of the one whose frame is the oldest.
  TcpStream ninth = l.connect();
  (void)streams[0].set_receive_timeout(5000ms);
  std::array<std::uint8_t, 1> byte{};
  auto r = streams[0].read_some(byte);
  // Either a read error or zero bytes shows the listener closed this connection.
  EXPECT_TRUE(!r || *r == 0);
  ASSERT_TRUE(ninth.write_all(tcp_frame(9, {9})));
  ASSERT_TRUE(l.queue->pop_for(5000ms));
  // A bad header ends that connection; a slot frees up for a new one.
  ASSERT_TRUE(streams[1].write_all(tcp_frame(1, {1}, 0)));
  (void)streams[1].set_receive_timeout(5000ms);
  r = streams[1].read_some(byte);
  EXPECT_TRUE(!r || *r == 0);
  std::this_thread::sleep_for(100ms);
  TcpStream late = l.connect();
  ASSERT_TRUE(late.write_all(tcp_frame(77, {7})));
  auto f = l.queue->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 77u);
  // It took the free slot: nobody was replaced.
  ASSERT_TRUE(streams[2].write_all(tcp_frame(78, {7})));
  f = l.queue->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 78u);
}

// With a queue of 8, ten frames sent quickly leave eight queued and two dropped. The connection
// stays open, and a later frame 50 still arrives.
TEST(TcpVideoListener, AFullQueueDropsTheFrameAndReadingGoesOn) {
  Listener l;
  TcpStream s = l.connect();
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(s.write_all(tcp_frame(i, {1})));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(l.queue->size(), 8u);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.queue->pop_for(1000ms));
  ASSERT_TRUE(s.write_all(tcp_frame(50, {1})));
  auto f = l.queue->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 50u);
}

}  // namespace
}  // namespace kq
