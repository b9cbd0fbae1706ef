/*
 * Checks the shared state's starting values, that repeated keyframe requests collapse into one
 * take, that the media destination list drops duplicates and stops at its cap, that shared_state()
 * hands every thread the same instance, and that the link monitor overwrites the network record
 * with each probe's result until stopped. Most tests build a SharedState directly. The monitor
 * test runs the loop on its own thread and stops it through an atomic flag passed by pointer.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/link_monitor.h"
#include "net/shared_state.h"

namespace kq {
namespace {

TEST(NetSharedState, ValuesAtCreation) {
  SharedState s(NetworkInfo{"10.0.0.2", "eth0", "", 1000, false});
  EXPECT_EQ(s.network.get().local_ip, "10.0.0.2");
  EXPECT_TRUE(s.peers.get().empty());
  EXPECT_FALSE(s.remote_obs.get().has_value());
  EXPECT_EQ(s.beacon_codecs.get(), (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
  EXPECT_EQ(s.stats.get(), StreamStats{});
  EXPECT_TRUE(s.media_destinations.get().empty());
  EXPECT_FALSE(s.return_audio_target.get().has_value());
  EXPECT_FALSE(s.streaming);
  EXPECT_FALSE(s.privacy);
  EXPECT_FALSE(s.keyframe_request);
#ifdef _WIN32
  EXPECT_TRUE(s.hdr_capable);
#else
  EXPECT_FALSE(s.hdr_capable);  // the X11 capture never gives HDR
#endif
}

TEST(NetSharedState, KeyFrameRequestsCollapseIntoOneTake) {
  SharedState s(NetworkInfo{});
  s.keyframe_request = true;
  s.keyframe_request = true;
  s.keyframe_request = true;
  // Three sets before the first take still yield a single true, because the take clears the flag
  // and the second take returns false.
  EXPECT_TRUE(s.take_keyframe_request());
  EXPECT_FALSE(s.take_keyframe_request());
  s.keyframe_request = true;
  EXPECT_TRUE(s.take_keyframe_request()) << "a later request is taken again";
}

TEST(NetSharedState, MediaDestinationsWithoutDuplicatesAndCapped) {
  std::vector<SocketAddress> list;
  SocketAddress a{IpAddress::v4(192, 168, 1, 20), 47922};
  EXPECT_TRUE(add_media_destination(list, a));
  // Equality covers both address and port, so the same address and port again is refused.
  EXPECT_FALSE(add_media_destination(list, a));
  EXPECT_TRUE(add_media_destination(list, SocketAddress{a.ip, 5000})) << "another port is another destination";
  // Thirty-nine more ports on another address push far past the cap; afterwards the list must be
  // exactly at the cap with the first address still at the front.
  for (std::uint16_t p = 1; p < 40; ++p) add_media_destination(list, SocketAddress{IpAddress::v4(10, 0, 0, 1), p});
  EXPECT_EQ(list.size(), kMaxMediaDestinations);
  EXPECT_EQ(list[0], a);
}

TEST(NetSharedState, OneProcessWideStateForEveryCaller) {
  std::vector<std::shared_ptr<SharedState>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock; the joins finish before any
  // slot is read.
  for (auto& slot : got) threads.emplace_back([&slot] { slot = shared_state(); });
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_FALSE(got[0]->network.get().local_ip.empty());
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

TEST(NetLinkMonitor, ReplacesTheNetworkRecordOnEveryCheck) {
  auto state = std::make_shared<SharedState>(NetworkInfo{"127.0.0.1", "lo", "", 1000, false});
  std::atomic<int> checks{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    // The probe returns 10.0.0.N on its Nth call; if the loop made four probes before stopping,
    // the record must read 10.0.0.4.
    link_monitor_loop(state, &stop, [&] {
      int n = ++checks;
      return NetworkInfo{"10.0.0." + std::to_string(n), "eth0", "", 100, false};
    }, std::chrono::milliseconds(20));
  });
  while (checks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The joins make sure no probe runs after the count is read below, so the count and the stored
  // address match.
  stop = true;
  t.join();
  EXPECT_EQ(state->network.get().adapter_name, "eth0");
  EXPECT_EQ(state->network.get().local_ip, "10.0.0." + std::to_string(checks.load()));
}

}  // namespace
}  // namespace kq
