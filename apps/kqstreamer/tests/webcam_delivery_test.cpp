// Where webcam frames go: one connection per receiver computer, a refusing receiver asked again
// only after 3 s while the others get every frame, a failed write waiting 2 s, and receivers
// that left the list losing their connection.
#include "webcam/webcam_delivery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kMs = 1'000'000;

struct ManualClock : kq::MediaClock {
  std::int64_t t = 5'000 * kMs;
  std::int64_t now_ns() override { return t; }
  void pause() override {}
};

// One receiver computer as the fake network sees it.
struct Peer {
  bool refuse = false;        // connections are refused
  bool break_writes = false;  // every write on a connection fails
  int connects = 0;           // connection attempts
  int open = 0;               // connections alive
  std::vector<Bytes> frames;  // header + payload of every frame that arrived whole
};

struct FakeLinks : kq::WebcamLinks {
  std::map<std::string, Peer> peers;

  struct Stream : kq::MediaStream {
    Peer& peer;
    Bytes pending;
    explicit Stream(Peer& p) : peer(p) { ++peer.open; }
    ~Stream() override { --peer.open; }
    bool write_all(std::span<const std::uint8_t> bytes) override {
      if (peer.break_writes) return false;
      pending.insert(pending.end(), bytes.begin(), bytes.end());
      if (pending.size() > 28) {  // header and payload written
        peer.frames.push_back(pending);
        pending.clear();
      }
      return true;
    }
  };

  std::unique_ptr<kq::MediaStream> connect(const kq::IpAddress& ip) override {
    Peer& peer = peers[ip.to_string()];
    ++peer.connects;
    if (peer.refuse) return nullptr;
    return std::make_unique<Stream>(peer);
  }
};

kq::SocketAddress addr(const char* text) { return *kq::SocketAddress::parse(text); }

struct Fixture {
  FakeLinks links;
  ManualClock clock;
  kq::WebcamDelivery delivery{links, clock};
  // Frame 7 at 1,000,000 us, 1920 x 1080, HEVC, key frame.
  kq::VideoFrameInfo frame{7, 1000000, 1920, 1080, 0, kq::kFrameKey};
  Bytes payload = {1, 2, 3};

  std::size_t send(const std::vector<kq::SocketAddress>& targets) {
    return delivery.deliver(frame, payload, targets);
  }
};

TEST(WebcamDelivery, RefusingReceiverIsAskedOncePerThreeSecondsOthersGetEveryFrame) {
  Fixture f;
  f.links.peers["10.0.0.9"].refuse = true;
  const std::vector<kq::SocketAddress> targets = {addr("10.0.0.9:47922"), addr("10.0.0.2:47922")};
  // 60 frames a second for 10 s.
  for (int frame = 0; frame < 600; ++frame) {
    EXPECT_EQ(f.send(targets), 1u);
    f.clock.t += 16 * kMs + kMs / 2;
  }
  const Peer& refusing = f.links.peers["10.0.0.9"];
  EXPECT_GE(refusing.connects, 3);
  EXPECT_LE(refusing.connects, 4);  // 0 s, 3 s, 6 s, 9 s
  const Peer& good = f.links.peers["10.0.0.2"];
  EXPECT_EQ(good.connects, 1);
  EXPECT_EQ(good.frames.size(), 600u);
  EXPECT_EQ(good.frames.front(), (Bytes{0x31, 0x54, 0x51, 0x4B, 0x07, 0x00, 0x00, 0x00, 0x40, 0x42,
                                        0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04,
                                        0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 1, 2, 3}));

  // Once it listens again it is reached at the next attempt, no sooner.
  f.links.peers["10.0.0.9"].refuse = false;
  int frames_until_reached = 0;
  while (f.links.peers["10.0.0.9"].frames.empty() && frames_until_reached < 400) {
    f.send(targets);
    f.clock.t += 16 * kMs;
    ++frames_until_reached;
  }
  EXPECT_EQ(f.links.peers["10.0.0.9"].frames.size(), 1u);
  EXPECT_LE(frames_until_reached, 3'000 / 16 + 2);
}

TEST(WebcamDelivery, FailedWriteWaitsTwoSecondsAndAFreshFailureIsOnlyClosed) {
  Fixture f;
  const std::vector<kq::SocketAddress> one = {addr("10.0.0.3:47922")};
  Peer& peer = f.links.peers["10.0.0.3"];
  EXPECT_EQ(f.send(one), 1u);
  EXPECT_EQ(peer.open, 1);

  peer.break_writes = true;
  EXPECT_EQ(f.send(one), 0u);  // the kept connection fails: closed, 2 s wait
  EXPECT_EQ(peer.open, 0);
  f.clock.t += 1'999 * kMs;
  f.send(one);
  EXPECT_EQ(peer.connects, 1);
  f.clock.t += 1 * kMs;
  f.send(one);  // 2 s later: a fresh connection whose first write fails is closed, no wait
  EXPECT_EQ(peer.connects, 2);
  EXPECT_EQ(peer.open, 0);
  f.send(one);
  EXPECT_EQ(peer.connects, 3);

  peer.break_writes = false;
  EXPECT_EQ(f.send(one), 1u);
  EXPECT_EQ(peer.open, 1);
  EXPECT_EQ(f.delivery.open_connections(), 1u);
}

TEST(WebcamDelivery, OneConnectionPerComputerAndLeaversAreClosed) {
  Fixture f;
  // Two ports of one computer: it gets each frame once, over one connection.
  EXPECT_EQ(f.send({addr("10.0.0.4:47922"), addr("10.0.0.4:50000"), addr("10.0.0.5:47922")}), 2u);
  EXPECT_EQ(f.links.peers["10.0.0.4"].frames.size(), 1u);
  EXPECT_EQ(f.delivery.open_connections(), 2u);

  // 10.0.0.4 left the destination list: its connection closes at the next frame.
  EXPECT_EQ(f.send({addr("10.0.0.5:47922")}), 1u);
  EXPECT_EQ(f.links.peers["10.0.0.4"].open, 0);
  EXPECT_EQ(f.links.peers["10.0.0.5"].open, 1);
  EXPECT_EQ(f.send({}), 0u);
  EXPECT_EQ(f.delivery.open_connections(), 0u);
  EXPECT_EQ(f.links.peers["10.0.0.5"].open, 0);

  // A refusing receiver that leaves and comes back within its wait is not asked again sooner.
  f.links.peers["10.0.0.6"].refuse = true;
  f.send({addr("10.0.0.6:47922")});
  f.send({});
  f.clock.t += 1'000 * kMs;
  f.send({addr("10.0.0.6:47922")});
  EXPECT_EQ(f.links.peers["10.0.0.6"].connects, 1);
  f.clock.t += 2'000 * kMs;
  f.send({addr("10.0.0.6:47922")});
  EXPECT_EQ(f.links.peers["10.0.0.6"].connects, 2);
}

}  // namespace
