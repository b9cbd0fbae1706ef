// What a hostile sender on the network can make video reception hold: bytes of queued and
// half-read frames, and connection slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "decode/frame_queue.h"
#include "hub/hub.h"
#include "kq/net/private_netns_gtest.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"
#include "decode/reception_budget.h"
#include "receive/paired_store.h"
#include "receive/tcp_video.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

ReceivedFrame frame_of(std::uint32_t no, std::size_t bytes, bool key) {
  ReceivedFrame f;
  f.frame_no = no;
  f.flags = key ? kFrameKey : 0;
  f.payload.assign(bytes, 0x5A);
  return f;
}

std::vector<std::uint8_t> tcp_frame(std::uint32_t frame_no, std::size_t bytes, std::uint8_t flags = 0) {
  TcpVideoFrameHeader h;
  h.magic = kMagicTcpVideo;
  h.frame_no = frame_no;
  h.width = 1920;
  h.height = 1080;
  h.codec = 1;
  h.flags = flags;
  h.payload_len = static_cast<std::uint32_t>(bytes);
  const auto head = encode_tcp_video_frame_header(h);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.resize(head.size() + bytes, 0xEE);
  return out;
}

std::vector<std::uint32_t> numbers_in(FrameQueue& queue) {
  std::vector<std::uint32_t> out;
  while (auto f = queue.pop_for(0ms)) out.push_back(f->frame_no);
  return out;
}

TEST(ReceptionMemory, QueuesMakeRoomWithTheOldestNonKeyFrameFirst) {
  auto budget = std::make_shared<ReceptionBudget>(1000);
  FrameQueue queue(8, 600, budget);
  FrameQueue other(8, 600, budget);
  struct Step {
    std::uint32_t no;
    std::size_t bytes;
    bool key;
    const char* sender;
    bool accepted;
    std::size_t dropped;
    std::vector<std::string> dropped_senders;  // who is to be asked for a key frame
  };
  const Step steps[] = {
      {1, 200, true, "10.0.0.1", true, 0, {}},
      {2, 200, false, "10.0.0.2", true, 0, {}},
      {3, 200, false, "10.0.0.1", true, 0, {}},   // 600: the queue's own limit reached
      {4, 100, false, "10.0.0.1", true, 1, {"10.0.0.2"}},  // frame 2 (the oldest non-key one) gives way
      {5, 400, false, "10.0.0.2", true, 2, {"10.0.0.1"}},  // 3, then 4; key frame 1 stays
      // More than the queue may ever hold: 5, then 1, then itself.
      {6, 700, true, "10.0.0.1", false, 3, {"10.0.0.2", "10.0.0.1"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.no);
    ReceivedFrame frame = frame_of(s.no, s.bytes, s.key);
    frame.sender_ip = s.sender;
    const auto result = queue.push(std::move(frame));
    EXPECT_EQ(result.accepted, s.accepted);
    EXPECT_EQ(result.dropped, s.dropped);
    EXPECT_EQ(result.dropped_senders, s.dropped_senders);
    EXPECT_LE(queue.bytes(), 600u);
    EXPECT_EQ(budget->in_use(), queue.bytes() + other.bytes());
  }
  EXPECT_TRUE(numbers_in(queue).empty());
  // Both sources share the budget: what one holds, the other cannot take.
  ASSERT_TRUE(queue.push(frame_of(10, 300, true)).accepted);
  ASSERT_TRUE(queue.push(frame_of(11, 300, false)).accepted);
  ASSERT_TRUE(other.push(frame_of(20, 300, false)).accepted);
  const auto squeezed = other.push(frame_of(21, 300, false));  // 1,200 > 1,000: 20 gives way
  EXPECT_TRUE(squeezed.accepted);
  EXPECT_EQ(squeezed.dropped, 1u);
  EXPECT_EQ(numbers_in(other), (std::vector<std::uint32_t>{21}));
  EXPECT_EQ(numbers_in(queue), (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_LE(budget->peak(), 1000u);
  // A closed queue gives its bytes back at once.
  ASSERT_TRUE(queue.push(frame_of(30, 400, true)).accepted);
  queue.close();
  EXPECT_EQ(budget->in_use(), 0u);
}

// Frames of senders standing higher (pictures lately; paired or named above that) against
// lower ones' in a queue of 4 frames and 600 bytes: a lower one's frame never pushes one of
// theirs out, and theirs push lower ones' out, by count and by bytes.
TEST(ReceptionMemory, LowerStandingFramesGiveWayInTheQueue) {
  constexpr SenderPlace S = SenderPlace::Stranger, P = SenderPlace::Pictures, C = SenderPlace::Chosen;
  struct Push {
    std::uint32_t no;
    std::size_t bytes;
    bool key;
    SenderPlace place;
    bool accepted;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<std::uint32_t> left;  // the queue's frames afterwards, as they leave it
  };
  const Case cases[] = {
      {"a full queue of strangers' frames makes room for the sender's: the oldest non-key goes",
       {{1, 10, true, S, true}, {2, 10, false, S, true}, {3, 10, false, S, true}, {4, 10, false, S, true},
        {5, 10, false, P, true}, {6, 10, false, S, false}},
       {5, 1, 3, 4}},
      {"a full queue of the sender's frames refuses a stranger's",
       {{1, 10, true, P, true}, {2, 10, false, P, true}, {3, 10, false, P, true}, {4, 10, false, P, true},
        {5, 10, true, S, false}},
       {1, 2, 3, 4}},
      {"a full queue of the sender's frames refuses another of theirs too",
       {{1, 10, true, P, true}, {2, 10, false, P, true}, {3, 10, false, P, true}, {4, 10, false, P, true},
        {5, 10, false, P, false}},
       {1, 2, 3, 4}},
      {"a full queue of decoding strangers' frames makes room for the paired sender's, strangers' first",
       {{1, 10, false, P, true}, {2, 10, false, S, true}, {3, 10, false, P, true}, {4, 10, false, P, true},
        {5, 10, true, C, true}, {6, 10, false, C, true}, {7, 10, false, P, false}},
       {5, 6, 3, 4}},
      {"out of bytes: strangers' frames go first, key frames too, the sender's stay",
       {{1, 200, false, P, true}, {2, 200, true, S, true}, {3, 150, false, P, true}, {4, 250, false, P, true}},
       {1, 3, 4}},
      {"a stranger's frame out of bytes goes itself, never the sender's",
       {{1, 300, false, P, true}, {2, 200, false, P, true}, {3, 200, false, S, false}},
       {1, 2}},
      {"out of bytes: a decoding stranger's frame goes for the paired sender's, never the other way",
       {{1, 300, true, C, true}, {2, 200, false, P, true}, {3, 200, false, C, true}, {4, 200, false, P, false}},
       {1, 3}},
  };
  for (const Case& c : cases) {
    FrameQueue queue(4, 600, nullptr);
    for (const Push& p : c.pushes) {
      ReceivedFrame frame = frame_of(p.no, p.bytes, p.key);
      frame.sender_ip = p.place == S ? "10.9.0." + std::to_string(p.no) : "10.0.0." + std::to_string(int(p.place));
      frame.place = p.place;
      EXPECT_EQ(queue.push(std::move(frame)).accepted, p.accepted) << c.what << ", frame " << p.no;
    }
    EXPECT_EQ(numbers_in(queue), c.left) << c.what;
  }
}

// The consumer takes up the frames of the senders standing highest before lower ones' frames
// that came earlier, and every sender's frames in their order (a sender's frames queued before
// it rose go before its later ones).
TEST(ReceptionMemory, FramesOfHigherStandingSendersLeaveTheQueueFirst) {
  constexpr SenderPlace S = SenderPlace::Stranger, P = SenderPlace::Pictures, C = SenderPlace::Chosen;
  struct Push {
    std::uint32_t no;
    const char* sender;
    SenderPlace place;
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {"strangers only: oldest first", {{1, "10.9.0.1", S}, {2, "10.9.0.2", S}, {3, "10.9.0.1", S}}, {1, 2, 3}},
      {"the sender's frame goes before strangers' older ones",
       {{1, "10.9.0.1", S}, {2, "10.9.0.2", S}, {3, "10.0.0.2", P}, {4, "10.9.0.1", S}},
       {3, 1, 2, 4}},
      {"the sender's frame from before it kept its place goes first",
       {{1, "10.0.0.2", S}, {2, "10.9.0.1", S}, {3, "10.0.0.2", P}, {4, "10.0.0.2", P}},
       {1, 3, 4, 2}},
      {"two senders that keep their place share the front in their order",
       {{1, "10.9.0.1", S}, {2, "10.0.0.2", P}, {3, "10.0.0.3", P}, {4, "10.9.0.1", S}, {5, "10.0.0.2", P}},
       {2, 3, 5, 1, 4}},
      {"a paired or named sender's frames go before those of a sender with pictures lately",
       {{1, "10.9.0.1", S}, {2, "10.0.0.2", P}, {3, "10.0.0.3", C}, {4, "10.0.0.2", P}, {5, "10.0.0.3", C}},
       {3, 5, 2, 4, 1}},
  };
  for (const Case& c : cases) {
    FrameQueue queue(8, 600, nullptr);
    for (const Push& p : c.pushes) {
      ReceivedFrame frame = frame_of(p.no, 10, false);
      frame.sender_ip = p.sender;
      frame.place = p.place;
      ASSERT_TRUE(queue.push(std::move(frame)).accepted) << c.what;
    }
    EXPECT_EQ(queue.holds_kept_frame(),
              std::any_of(c.pushes.begin(), c.pushes.end(), [&](const Push& p) { return p.place != S; }))
        << c.what;
    EXPECT_EQ(numbers_in(queue), c.order) << c.what;
    EXPECT_FALSE(queue.holds_kept_frame()) << c.what;
  }
}

TEST(ReceptionMemory, AFrameTheBudgetCannotHoldIsReadPastAndTheStreamStaysInStep) {
  auto budget = std::make_shared<ReceptionBudget>(1024 * 1024);
  TcpFrameParser parser(budget);
  std::vector<std::uint32_t> delivered;
  const auto deliver = [&](ReceivedFrame&& f) { delivered.push_back(f.frame_no); };
  std::vector<std::uint8_t> stream;
  for (const auto& part : {tcp_frame(1, 4 * 1024 * 1024), tcp_frame(2, 300 * 1024), tcp_frame(3, 5)}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  std::size_t peak_held = 0;
  for (std::size_t at = 0; at < stream.size(); at += 100000) {
    const std::size_t n = std::min<std::size_t>(100000, stream.size() - at);
    ASSERT_TRUE(parser.feed(std::span<const std::uint8_t>(stream.data() + at, n), deliver));
    peak_held = std::max(peak_held, parser.held_capacity());
    EXPECT_EQ(budget->in_use(), parser.held_capacity());
  }
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(parser.skipped_frames(), 1u);
  EXPECT_LE(peak_held, 1024u * 1024);
  EXPECT_EQ(budget->in_use(), 0u);
}

// Listeners of both ports sharing one budget, inside the test's private network namespace.
struct Reception {
  std::shared_ptr<HubState> hub = std::make_shared<HubState>();
  std::shared_ptr<ReceptionBudget> budget = std::make_shared<ReceptionBudget>(kReceptionBudgetBytes);
  std::shared_ptr<FrameQueue> video = std::make_shared<FrameQueue>(8, kVideoQueueBytes, budget);
  std::shared_ptr<FrameQueue> webcam = std::make_shared<FrameQueue>(4, kWebcamQueueBytes, budget);
  std::array<std::uint16_t, 2> ports{};

  explicit Reception(std::chrono::milliseconds idle_timeout = kTcpVideoIdleTimeout,
                     std::filesystem::path paired_store = std::filesystem::temp_directory_path() /
                                                          "kq_reception_no_paired_store.json") {
    hub->paired_senders.look_with(paired_addresses_in(std::move(paired_store)));
    TcpReceptionOptions options;
    options.budget = budget;
    options.idle_timeout = idle_timeout;
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    for (int i = 0; i < 2; ++i) {
      auto queue = i == 0 ? video : webcam;
      EXPECT_TRUE(hub->threads.start([this, i, queue, options, &m, &cv, &ready] {
        tcp_video_listener_with(hub, queue, 0, options, [&, i](std::uint16_t p) {
          std::lock_guard<std::mutex> lock(m);
          ports[static_cast<std::size_t>(i)] = p;
          ++ready;
          cv.notify_all();
        });
      }));
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == 2; });
  }
  ~Reception() {
    hub->shutdown.store(true);
    hub->threads.join_all();
  }
  TcpStream connect(int port_index = 0) {
    auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), ports[static_cast<std::size_t>(port_index)]}, 2000ms);
    EXPECT_TRUE(s);
    (void)s->set_receive_timeout(5000ms);
    return std::move(s).value();
  }
  // A connection from the given 127.x address (each one a computer of its own in the test's
  // private network namespace).
  TcpStream connect_from(const std::string& source, int port_index = 0) {
#ifdef __linux__
    SocketHandle handle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(handle.native(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(ports[static_cast<std::size_t>(port_index)]);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(handle.native(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0) << source;
    TcpStream stream(std::move(handle));
    (void)stream.set_receive_timeout(5000ms);
    return stream;
#else
    (void)source;
    return connect(port_index);
#endif
  }
};

std::string host(int i) { return "127.0.1." + std::to_string(2 + i); }

bool closed_by_receiver(TcpStream& s) {
  std::array<std::uint8_t, 1> byte{};
  auto r = s.read_some(byte);
  return !r || *r == 0;
}

#ifdef __linux__
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}
#endif

TEST(ReceptionMemory, AFloodOfLargeFramesOnEveryConnectionStaysWithinTheBudget) {
  KQ_RUN_IN_PRIVATE_NETNS();
#ifdef __linux__
  const std::size_t rss_before = resident_bytes();
  Reception r;
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> rss_peak{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      rss_peak.store(std::max(rss_peak.load(), resident_bytes()));
      std::this_thread::sleep_for(5ms);
    }
  });
  // 16 connections (8 per port), each sending 16 MiB garbage frames, nobody decoding.
  const auto big = tcp_frame(1, kMaxVideoFrameBytes);
  std::vector<TcpStream> streams;
  for (int i = 0; i < 16; ++i) streams.push_back(r.connect_from(host(i), i % 2));
  std::vector<std::thread> senders;
  for (auto& s : streams) {
    senders.emplace_back([&s, &big] {
      for (int n = 0; n < 3; ++n) (void)s.write_all(big);
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(500ms);
  flooding.store(false);
  sampler.join();

  EXPECT_LE(r.budget->peak(), kReceptionBudgetBytes);
  EXPECT_LE(r.video->bytes(), kVideoQueueBytes);
  EXPECT_LE(r.webcam->bytes(), kWebcamQueueBytes);
  EXPECT_GT(r.video->size(), 0u) << "frames that fit are still taken";
  EXPECT_TRUE(r.hub->keyframe_wishes.any()) << "a dropped frame asks for a key frame";
  // The process grew by about the budget, not by 16 x 16 MiB in flight plus full queues.
  const std::size_t read_buffers = 16 * 512 * 1024;
  EXPECT_LE(rss_peak.load(), rss_before + kReceptionBudgetBytes + read_buffers + 48u * 1024 * 1024)
      << "peak " << (rss_peak.load() >> 20) << " MiB, before " << (rss_before >> 20) << " MiB";

  // The connections end and the decoders take what was queued (a frame still being read when
  // they end may reach the queue after that): the memory goes back.
  streams.clear();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      (void)numbers_in(*r.video);
      (void)numbers_in(*r.webcam);
      if (r.budget->in_use() == 0 && resident_bytes() <= rss_before + 48u * 1024 * 1024) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }()) << "in use " << r.budget->in_use() << ", resident " << (resident_bytes() >> 20) << " MiB, before "
       << (rss_before >> 20) << " MiB";
#endif
}

TEST(ReceptionSlots, ASilentConnectionIsClosedAfterTheIdleTime) {
  KQ_RUN_IN_PRIVATE_NETNS();
  Reception r(1500ms);
  TcpStream silent = r.connect();
  TcpStream sender = r.connect();
  const auto start = std::chrono::steady_clock::now();
  // The sender delivers a frame every 200 ms; the silent one never completes a frame.
  ASSERT_TRUE(silent.write_all(std::span<const std::uint8_t>(tcp_frame(1, 1000).data(), 500)));
  std::atomic<bool> sending{true};
  std::thread t([&] {
    for (std::uint32_t n = 0; sending.load(); ++n) {
      if (!sender.write_all(tcp_frame(n, 100, kFrameKey))) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(closed_by_receiver(silent));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  std::this_thread::sleep_for(1000ms);
  sending.store(false);
  t.join();
  // The sender's connection is still served.
  while (r.video->pop_for(0ms)) {
  }
  ASSERT_TRUE(sender.write_all(tcp_frame(99, 100, kFrameKey)));
  auto f = r.video->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 99u);
}

TEST(ReceptionSlots, ANewConnectionToAFullPortReplacesASilentOneNeverTheSender) {
  KQ_RUN_IN_PRIVATE_NETNS();
  Reception r;
  std::vector<TcpStream> silent;
  for (std::size_t i = 0; i < kMaxTcpConnectionsPerPort; ++i) {
    silent.push_back(r.connect_from(host(static_cast<int>(i))));
    std::this_thread::sleep_for(20ms);
  }
  // The real sender gets in and is served; the silent connection opened first made room.
  TcpStream sender = r.connect_from("127.0.0.2");
  ASSERT_TRUE(sender.write_all(tcp_frame(7, 100, kFrameKey)));
  auto f = r.video->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 7u);
  EXPECT_TRUE(closed_by_receiver(silent[0]));
  // Further newcomers replace the next silent ones, never the sender that delivers frames.
  std::vector<TcpStream> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(r.connect_from("127.0.2." + std::to_string(2 + i)));
    EXPECT_TRUE(closed_by_receiver(silent[static_cast<std::size_t>(1 + i)])) << i;
  }
  ASSERT_TRUE(sender.write_all(tcp_frame(8, 100, kFrameKey)));
  f = r.video->pop_for(5000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 8u);
}

// The real sender streams 30 frames a second while eight connections from other hosts each send
// a 1-byte frame every second, and five more newcomers arrive: on each port the sender gets in
// and keeps its connection, and nearly all of its frames arrive.
TEST(ReceptionSlots, ChattyConnectionsNeverPushOutTheRealSender) {
  KQ_RUN_IN_PRIVATE_NETNS();
  for (int port = 0; port < 2; ++port) {
    SCOPED_TRACE(port);
    Reception r;
    auto& queue = port == 0 ? r.video : r.webcam;
    std::atomic<bool> running{true};
    std::vector<TcpStream> chatty;
    for (int i = 0; i < static_cast<int>(kMaxTcpConnectionsPerPort); ++i) chatty.push_back(r.connect_from(host(i), port));
    std::thread ticker([&] {
      for (std::uint32_t n = 0; running.load(); ++n) {
        for (auto& c : chatty) (void)c.write_all(tcp_frame(1000 + n, 1));
        std::this_thread::sleep_for(1000ms);
      }
    });
    std::this_thread::sleep_for(300ms);  // every chatty connection has delivered a frame
    TcpStream sender = r.connect_from("127.0.0.2", port);
    std::atomic<int> sent{0};
    std::thread streaming([&] {
      for (std::uint32_t n = 0; running.load(); ++n) {
        if (!sender.write_all(tcp_frame(n, 20000, n % 30 == 0 ? kFrameKey : 0))) break;
        ++sent;
        std::this_thread::sleep_for(33ms);
      }
    });
    std::atomic<int> from_sender{0};
    std::thread decoder([&] {
      while (running.load()) {
        if (auto f = queue->pop_for(50ms); f && f->sender_ip == "127.0.0.2") ++from_sender;
      }
    });
    std::vector<TcpStream> newcomers;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(400ms);
      newcomers.push_back(r.connect_from("127.0.3." + std::to_string(2 + i), port));
      (void)newcomers.back().write_all(tcp_frame(2000, 1));
    }
    std::this_thread::sleep_for(500ms);
    running.store(false);
    ticker.join();
    streaming.join();
    decoder.join();
    ASSERT_GT(sent.load(), 60);
    EXPECT_GE(from_sender.load(), sent.load() - 5) << "the sender's connection was replaced";
  }
}

// A still-screen sender (small frames) against seven strangers sending 20 KB frames and five
// more strangers connecting to the full port: the sender keeps its connection when its frames
// became pictures, when a source names it or when the paired-device store lists it.
TEST(ReceptionSlots, ASenderThatKeepsItsPlaceStaysAgainstStrangersSendingMoreBytes) {
  KQ_RUN_IN_PRIVATE_NETNS();
  const std::filesystem::path store = std::filesystem::temp_directory_path() /
                                      ("kq_reception_paired_" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                       ".json");
  for (const char* why : {"pictures", "chosen", "paired"}) {
    SCOPED_TRACE(why);
    {
      std::ofstream out(store);
      out << (std::string(why) == "paired"
                  ? R"({"devices":[{"device_id":"s","name":"s","ip":"127.0.0.2","token":"t","last_seen_unix":0}]})"
                  : R"({"devices":[]})");
    }
    Reception r(kTcpVideoIdleTimeout, store);
    if (std::string(why) == "pictures") r.hub->picture_senders.saw("127.0.0.2", std::chrono::steady_clock::now());
    if (std::string(why) == "chosen") r.hub->video_sources.insert(1, {"127.0.0.2", nullptr, true});
    TcpStream sender = r.connect_from("127.0.0.2");
    ASSERT_TRUE(sender.write_all(tcp_frame(1, 50, kFrameKey)));
    std::vector<TcpStream> strangers;
    for (int i = 0; i < 7; ++i) {
      strangers.push_back(r.connect_from(host(i)));
      for (int n = 0; n < 3; ++n) (void)strangers.back().write_all(tcp_frame(100 + static_cast<std::uint32_t>(n), 20000));
    }
    std::this_thread::sleep_for(200ms);  // every stranger's frames were read
    // Each newcomer delivers a large frame before the next one comes: by bytes alone, the
    // sender would be the one to go.
    std::vector<TcpStream> newcomers;
    for (int i = 0; i < 5; ++i) {
      newcomers.push_back(r.connect_from("127.0.3." + std::to_string(2 + i)));
      (void)newcomers.back().write_all(tcp_frame(200, 20000));
      std::this_thread::sleep_for(100ms);
      while (r.video->pop_for(0ms)) {
      }
    }
    ASSERT_TRUE(sender.write_all(tcp_frame(2, 50)));
    bool arrived = false;
    for (int i = 0; i < 20 && !arrived; ++i) {
      if (auto f = r.video->pop_for(500ms)) arrived = f->sender_ip == "127.0.0.2" && f->frame_no == 2;
    }
    EXPECT_TRUE(arrived) << "the sender's connection was replaced";
  }
  std::filesystem::remove(store);
}

TEST(ReceptionSlots, OneAddressHoldsAtMostTwoConnectionsAndReplacesOnlyItsOwn) {
  KQ_RUN_IN_PRIVATE_NETNS();
  Reception r;
  TcpStream sender = r.connect_from("127.0.0.2");
  TcpStream other = r.connect_from("127.0.0.3");
  ASSERT_TRUE(sender.write_all(tcp_frame(1, 5000, kFrameKey)));
  ASSERT_TRUE(other.write_all(tcp_frame(2, 10, kFrameKey)));
  ASSERT_TRUE(r.video->pop_for(5000ms));
  ASSERT_TRUE(r.video->pop_for(5000ms));
  // A host opening one connection after another only ever holds two; the other hosts stay.
  std::vector<TcpStream> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(r.connect_from("127.0.0.9"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed_by_receiver(burst[static_cast<std::size_t>(i)])) << i;
  ASSERT_TRUE(sender.write_all(tcp_frame(3, 100, kFrameKey)));
  ASSERT_TRUE(other.write_all(tcp_frame(4, 100, kFrameKey)));
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 2; ++i) {
    auto f = r.video->pop_for(5000ms);
    ASSERT_TRUE(f);
    got.push_back(f->frame_no);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 4}));
}

}  // namespace
}  // namespace kq
