// The media sender's choices between TCP and paced UDP fragments, with a fake network and a
// clock that only moves when the test or a busy wait moves it.
#include "net/media_sender_core.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeClock : kq::MediaClock {
  std::int64_t t = 0;
  std::int64_t pause_step = 1'000;
  int pauses = 0;
  std::int64_t now_ns() override { return t; }
  void pause() override {
    t += pause_step;
    ++pauses;
  }
};

// Records every event on the wire as text, e.g. "udp 1 f3" (target 1, fragment 3).
struct FakeNet : kq::MediaTransport {
  FakeClock& clock;
  std::vector<std::string> events;
  std::vector<std::int64_t> event_times;
  std::vector<bool> refuse;           // per target: connect fails
  int lose_next_connects = 0;         // so many connects fail first, whatever the target
  std::int64_t connect_ns = 0;        // the clock time one connect takes
  std::optional<int> fail_writes_after;  // the stream write that fails (counted from 0)
  int writes = 0;
  std::vector<bool> udp_fails;        // per target: every datagram send fails

  explicit FakeNet(FakeClock& c) : clock(c) {}

  void note(std::string e) {
    events.push_back(std::move(e));
    event_times.push_back(clock.t);
  }

  struct Stream : kq::MediaStream {
    FakeNet& net;
    std::size_t target;
    Stream(FakeNet& n, std::size_t t) : net(n), target(t) {}
    bool write_all(std::span<const std::uint8_t> bytes) override {
      int n = net.writes++;
      if (net.fail_writes_after && n >= *net.fail_writes_after) {
        net.note("write-fail " + std::to_string(target));
        return false;
      }
      net.note("tcp " + std::to_string(target) + " " + std::to_string(bytes.size()));
      return true;
    }
  };

  std::unique_ptr<kq::MediaStream> connect(std::size_t target) override {
    note("connect " + std::to_string(target));
    clock.t += connect_ns;
    if (lose_next_connects > 0) {
      --lose_next_connects;
      return nullptr;
    }
    if (target < refuse.size() && refuse[target]) return nullptr;
    return std::make_unique<Stream>(*this, target);
  }
  bool send_datagram(std::size_t target, std::span<const std::uint8_t> d) override {
    note("udp " + std::to_string(target) + " f" + std::to_string(d[0]));
    return !(target < udp_fails.size() && udp_fails[target]);
  }

  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

// A frame of `size` payload bytes whose datagrams are 32 + slice bytes long, the first byte
// holding the fragment number.
struct TestFrame {
  Bytes header = Bytes(28, 0);
  Bytes payload;
  kq::FrameOnWire wire;
  explicit TestFrame(std::size_t size) : payload(size, 0xAB) {
    wire.tcp_header = header;
    wire.payload = payload;
    std::size_t n = size;
    wire.datagrams = [n] {
      std::vector<Bytes> out;
      std::size_t count = n == 0 ? 1 : (n + 1349) / 1350;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t slice = std::min<std::size_t>(1350, n - i * 1350);
        Bytes d(32 + slice, 0);
        d[0] = static_cast<std::uint8_t>(i);
        out.push_back(std::move(d));
      }
      return out;
    };
  }
};

std::vector<std::string> ips(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(MediaSenderPacing, FragmentOrderAndWaits) {
  struct Case {
    std::size_t payload;
    std::size_t targets;
    std::vector<std::string> expected;  // the UDP events in order, "|" for a busy wait
  };
  std::vector<Case> cases;
  cases.push_back({2700, 2, {"udp 0 f0", "udp 1 f0", "udp 0 f1", "udp 1 f1"}});
  {
    Case c{30000, 1, {}};
    for (int i = 0; i < 23; ++i) {
      c.expected.push_back("udp 0 f" + std::to_string(i));
      if (i == 11) c.expected.push_back("|");
    }
    cases.push_back(c);
  }
  {
    Case c{16200, 1, {}};
    for (int i = 0; i < 12; ++i) c.expected.push_back("udp 0 f" + std::to_string(i));
    c.expected.push_back("|");
    cases.push_back(c);
  }
  cases.push_back({0, 1, {"udp 0 f0"}});

  for (const Case& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload));
    FakeClock clock;
    clock.t = 5'000'000;
    FakeNet net(clock);
    net.refuse.assign(c.targets, true);
    TestFrame frame(c.payload);
    std::vector<std::string> keys;
    for (std::size_t t = 0; t < c.targets; ++t) keys.push_back("10.0.0." + std::to_string(t + 1));
    kq::FrameDelivery delivery(net, clock);
    delivery.deliver(frame.wire, keys);

    std::vector<std::string> seen;
    std::int64_t burst_start = -1;
    std::int64_t last = -1;
    for (std::size_t i = 0; i < net.events.size(); ++i) {
      if (net.events[i].rfind("udp", 0) != 0) continue;
      if (burst_start < 0) burst_start = net.event_times[i];
      if (last >= 0 && net.event_times[i] != last) {
        seen.push_back("|");
        // The next burst starts at least 110 microseconds after the previous one began.
        EXPECT_GE(net.event_times[i] - burst_start, kq::kBurstSpacingNs);
        burst_start = net.event_times[i];
      }
      last = net.event_times[i];
      seen.push_back(net.events[i]);
    }
    if (clock.t != last) seen.push_back("|");  // a wait after the last fragment
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(MediaSenderPacing, WaitIsMeasuredFromTheBurstStart) {
  // Sends that themselves take time shorten the wait: 12 datagrams that took 100 us leave 10 us.
  struct SlowNet : FakeNet {
    using FakeNet::FakeNet;
    bool send_datagram(std::size_t target, std::span<const std::uint8_t> d) override {
      clock.t += 100'000 / 12 + 1;
      return FakeNet::send_datagram(target, d);
    }
  };
  FakeClock clock;
  clock.pause_step = 1'000;
  SlowNet net(clock);
  TestFrame frame(12 * 1350);
  std::vector<std::size_t> targets{0};
  kq::send_paced(frame.wire.datagrams(), targets, net, clock);
  EXPECT_EQ(clock.pauses, 10);
  EXPECT_GE(clock.t, kq::kBurstSpacingNs);
}

TEST(MediaSenderBytes, CountsWhatWasSent) {
  FakeClock clock;
  {  // TCP to one target: header and payload.
    FakeNet net(clock);
    TestFrame frame(50000);
    kq::FrameDelivery delivery(net, clock);
    EXPECT_EQ(delivery.deliver(frame.wire, ips({"10.0.0.1"})), 50000u + 28u);
    EXPECT_EQ(delivery.open_connections(), 1u);
  }
  {  // UDP to one target: payload plus 32 per fragment (2701 bytes: three fragments).
    FakeNet net(clock);
    net.refuse = {true};
    TestFrame frame(2701);
    kq::FrameDelivery delivery(net, clock);
    EXPECT_EQ(delivery.deliver(frame.wire, ips({"10.0.0.1"})), 2701u + 3 * 32u);
  }
  {  // Failed datagram sends are not counted; the other target's still are.
    FakeNet net(clock);
    net.refuse = {true, true};
    net.udp_fails = {true, false};
    TestFrame frame(2700);
    kq::FrameDelivery delivery(net, clock);
    EXPECT_EQ(delivery.deliver(frame.wire, ips({"10.0.0.1", "10.0.0.2"})), 2700u + 2 * 32u);
    EXPECT_EQ(net.count("udp 0"), 2);
  }
  {  // No targets: nothing sent, nothing counted.
    FakeNet net(clock);
    TestFrame frame(1000);
    kq::FrameDelivery delivery(net, clock);
    EXPECT_EQ(delivery.deliver(frame.wire, {}), 0u);
    EXPECT_TRUE(net.events.empty());
  }
}

TEST(MediaSenderTcp, RefusedConnectWaitsThreeSecondsThenTriesOnce) {
  FakeClock clock;
  FakeNet net(clock);
  net.refuse = {true};
  TestFrame frame(2000);
  kq::FrameDelivery delivery(net, clock);
  auto keys = ips({"10.0.0.1"});

  const std::int64_t s = 1'000'000'000;
  for (std::int64_t at : {0 * s, 1 * s, 2 * s, 3 * s - 1}) {
    clock.t = at;
    delivery.deliver(frame.wire, keys);
  }
  EXPECT_EQ(net.count("connect"), 1);
  EXPECT_EQ(net.count("udp 0 f0"), 4);  // every frame still arrived, as fragments

  clock.t = 3 * s;
  delivery.deliver(frame.wire, keys);
  EXPECT_EQ(net.count("connect"), 2);

  // The receiver listens again: after the next 3 s the frame goes over TCP.
  net.refuse = {false};
  clock.t = 6 * s;
  net.events.clear();
  EXPECT_EQ(delivery.deliver(frame.wire, keys), 2000u + 28u);
  EXPECT_EQ(net.events, (std::vector<std::string>{"connect 0", "tcp 0 28", "tcp 0 2000"}));
}

TEST(MediaSenderTcp, FailedWritesFallBackToFragments) {
  const std::int64_t s = 1'000'000'000;
  {  // A write failing on an open connection: fragments for 2 s, then a new connection.
    FakeClock clock;
    FakeNet net(clock);
    TestFrame frame(100);
    kq::FrameDelivery delivery(net, clock);
    auto keys = ips({"10.0.0.1"});
    delivery.deliver(frame.wire, keys);  // connects, writes header and payload
    net.fail_writes_after = 2;
    clock.t = 1 * s;
    EXPECT_EQ(delivery.deliver(frame.wire, keys), 100u + 32u);
    EXPECT_EQ(delivery.open_connections(), 0u);
    net.fail_writes_after.reset();
    clock.t = 3 * s - 1;
    delivery.deliver(frame.wire, keys);
    EXPECT_EQ(net.count("connect"), 1);
    clock.t = 3 * s;
    EXPECT_EQ(delivery.deliver(frame.wire, keys), 100u + 28u);
    EXPECT_EQ(net.count("connect"), 2);
  }
  {  // The first write on a fresh connection failing: fragments now, a new connect next frame.
    FakeClock clock;
    FakeNet net(clock);
    net.fail_writes_after = 0;
    TestFrame frame(100);
    kq::FrameDelivery delivery(net, clock);
    auto keys = ips({"10.0.0.1"});
    EXPECT_EQ(delivery.deliver(frame.wire, keys), 100u + 32u);
    EXPECT_EQ(delivery.open_connections(), 0u);
    delivery.deliver(frame.wire, keys);
    EXPECT_EQ(net.count("connect"), 2);
  }
}

TEST(MediaSenderTcp, TargetsOnOneComputerShareTheConnection) {
  FakeClock clock;
  FakeNet net(clock);
  TestFrame frame(10);
  kq::FrameDelivery delivery(net, clock);
  EXPECT_EQ(delivery.deliver(frame.wire, ips({"10.0.0.1", "10.0.0.1"})), 2 * (10u + 28u));
  EXPECT_EQ(net.count("connect"), 1);
  EXPECT_EQ(net.count("tcp 0 28") + net.count("tcp 1 28"), 2);
  EXPECT_EQ(delivery.open_connections(), 1u);
  delivery.close_all();
  EXPECT_EQ(delivery.open_connections(), 0u);
}

}  // namespace

TEST(MediaSenderTcp, ConnectsAtTheStartBeforeTheFirstFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<bool> refuse;
    int lose_first;
    std::vector<std::string> start_events;  // the connects made before the first frame
    std::vector<std::string> frame_events;  // what the first frame then does
  };
  const std::vector<Case> cases = {
      {"connects at once", ips({"10.0.0.2"}), {}, 0, {"connect 0"}, {"tcp 0 28", "tcp 0 10"}},
      {"a lost attempt is made again", ips({"10.0.0.2"}), {}, 1, {"connect 0", "connect 0"},
       {"tcp 0 28", "tcp 0 10"}},
      // 200 ms a connect: three tries for the first address, the budget's rest (two) for the
      // second, which then both wait their 3 s; the third, left untried, is tried by the frame.
      {"refused within the budget", ips({"10.0.0.2", "10.0.0.3", "10.0.0.4"}), {true, true, true}, 0,
       {"connect 0", "connect 0", "connect 0", "connect 1", "connect 1"},
       {"connect 2", "udp 0 f0", "udp 1 f0", "udp 2 f0"}},
      {"one connection per computer", ips({"10.0.0.2", "10.0.0.2"}), {}, 0, {"connect 0"},
       {"tcp 0 28", "tcp 0 10", "tcp 0 28", "tcp 0 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeNet net(clock);
    net.refuse = c.refuse;
    net.lose_next_connects = c.lose_first;
    net.connect_ns = 200'000'000;
    kq::FrameDelivery delivery(net, clock);
    delivery.connect_at_start(c.keys);
    EXPECT_EQ(net.events, c.start_events);
    net.events.clear();
    TestFrame frame(10);
    delivery.deliver(frame.wire, c.keys);
    EXPECT_EQ(net.events, c.frame_events);
  }
}
