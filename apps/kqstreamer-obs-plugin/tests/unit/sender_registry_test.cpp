/*
 * Tests for SenderRegistry, which takes in discovery beacons with their datagram source address
 * and a time, and lists senders as of a given time through snapshot. Entries are keyed by device
 * id, so a later beacon for the same id replaces the earlier one. A snapshot leaves out senders
 * silent for 12 s or more and sorts the rest by name. The registry holds at most kMaxSenders
 * entries, and the tests check that floods of fake ids neither evict a chosen sender nor one that
 * beacons every second.
 */
#include "hub/sender_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kq {
namespace {

using namespace std::chrono_literals;
using Clock = SenderRegistry::Clock;

// Sets only id, name and announced ip; every other beacon field keeps its default.
DiscoveryBeacon beacon(std::string id, std::string name, std::string ip) {
  DiscoveryBeacon b;
  b.device_id = std::move(id);
  b.name = std::move(name);
  b.ip = std::move(ip);
  return b;
}

TEST(SenderRegistry, SameDeviceFromTwoAddressesIsOneEntryWithTheLaterBeacon) {
  SenderRegistry r;
  const auto t = Clock::now();
  r.record(beacon("d1", "Gamer", "192.168.1.20"), "192.168.1.20", t);
  // Same id "d1" a second later from another address: its name and ip overwrite the first entry's.
  r.record(beacon("d1", "Gamer 2", "10.0.0.7"), "10.0.0.7", t + 1s);
  const auto list = r.snapshot(t + 2s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Gamer 2");
  EXPECT_EQ(list[0].ip, "10.0.0.7");
}

TEST(SenderRegistry, EmptyOrLoopbackAddressIsReplacedByTheDatagramSource) {
  const struct {
    const char* announced;
    const char* source;
    const char* stored;
  } cases[] = {
      {"", "192.168.1.30", "192.168.1.30"},
      {"127.0.0.1", "192.168.1.31", "192.168.1.31"},
      {"127.0.0.2", "192.168.1.32", "127.0.0.2"},
      {"10.1.1.1", "192.168.1.33", "10.1.1.1"},
  };
  for (const auto& c : cases) {
    SenderRegistry r;
    r.record(beacon("d", "n", c.announced), c.source, Clock::now());
    EXPECT_EQ(r.snapshot().at(0).ip, c.stored) << c.announced;
  }
}

TEST(SenderRegistry, SilentSendersLeaveAtTwelveSeconds) {
  SenderRegistry r;
  const auto t = Clock::now();
  r.record(beacon("d", "n", "10.0.0.1"), "10.0.0.1", t);
  // The limit is inclusive: 11,900 ms after the last beacon the sender is listed, at exactly
  // 12,000 ms it is gone.
  EXPECT_EQ(r.snapshot(t + 11900ms).size(), 1u);
  EXPECT_EQ(r.snapshot(t + 12000ms).size(), 0u);
}

TEST(SenderRegistry, SortedByNameBytewiseWithCapitalsFirst) {
  SenderRegistry r;
  const auto t = Clock::now();
  r.record(beacon("1", "alpha", "10.0.0.1"), "", t);
  r.record(beacon("2", "Beta", "10.0.0.2"), "", t);
  r.record(beacon("3", "al", "10.0.0.3"), "", t);
  r.record(beacon("4", "\xC3\x81gil", "10.0.0.4"), "", t);
  const auto list = r.snapshot(t);
  ASSERT_EQ(list.size(), 4u);
  // Bytewise order: 'B' (0x42) sorts before 'a' (0x61), "al" as a prefix sorts before "alpha", and
  // the lead byte 0xC3 is above every ASCII byte, so that name comes last.
  EXPECT_EQ(list[0].name, "Beta");
  EXPECT_EQ(list[1].name, "al");
  EXPECT_EQ(list[2].name, "alpha");
  EXPECT_EQ(list[3].name, "\xC3\x81gil");
}

TEST(SenderRegistry, ASquattedRegistryStillTakesInTheChosenSender) {
  SenderRegistry r;
  const auto t = Clock::now();
  // Fake ids fill the registry and keep refreshing.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < SenderRegistry::kMaxSenders; ++i) {
      // Rounds at t, t+2s and t+4s keep every fake entry fresh when the newcomers arrive at t+4s.
      r.record(beacon("fake" + std::to_string(i), "Falso", ""), "192.168.1.99", t + round * 2s);
    }
  }
  r.record(beacon("stranger", "Otro", ""), "192.168.1.98", t + 4s);
  // The trailing true marks the sender as chosen; it gets in where the unmarked "stranger" was
  // refused, and the list stays at kMaxSenders.
  r.record(beacon("real", "Real", ""), "192.168.1.50", t + 4s, true);
  r.record(beacon("also", "Tambien", ""), "192.168.1.51", t + 4s, true);
  const auto list = r.snapshot(t + 5s);
  EXPECT_EQ(list.size(), SenderRegistry::kMaxSenders);
  auto has = [&](const char* id) {
    return std::any_of(list.begin(), list.end(), [&](const DiscoveryBeacon& b) { return b.device_id == id; });
  };
  EXPECT_TRUE(has("real"));
  EXPECT_TRUE(has("also"));
  EXPECT_FALSE(has("stranger"));
  // The squatters go on refreshing, and new fake ids keep coming: the chosen senders stay.
  for (std::size_t i = 0; i < 2 * SenderRegistry::kMaxSenders; ++i) {
    r.record(beacon("fake" + std::to_string(i), "Falso", ""), "192.168.1.99", t + 6s);
  }
  const auto later = r.snapshot(t + 7s);
  EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const DiscoveryBeacon& b) { return b.device_id == "real" || b.device_id == "also"; }), 2);
}

// A stream of ever-new ids from one host fills the registry before a real sender starts; the
// sender, beaconing every second, is listed every time.
TEST(SenderRegistry, EverNewIdsNeverPushOutASenderThatBeaconsEverySecond) {
  SenderRegistry r;
  const auto t = Clock::now();
  int fake = 0;
  auto flood = [&](int n, Clock::time_point at) {
    for (int i = 0; i < n; ++i, ++fake) r.record(beacon("fake" + std::to_string(fake), "Falso", ""), "192.168.1.99", at);
  };
  flood(static_cast<int>(SenderRegistry::kMaxSenders), t);
  int listed = 0;
  // Real beacons at steps 0, 10, …, 190; checks at steps 55, 65, …, 195 give 15 looks, each at
  // most 0.5 s after a beacon.
  for (int step = 0; step < 200; ++step) {  // 20 s in steps of 100 ms, 30 new ids a step
    const auto now = t + step * 100ms;
    if (step % 10 == 0) r.record(beacon("real", "Real", ""), "192.168.1.30", now);
    // 30 new ids every 100 ms, 300 a second, far more than the registry holds.
    flood(30, now);
    if (step >= 50 && step % 10 == 5) {  // 15 looks at the list, once a second
      const auto list = r.snapshot(now);
      listed += std::count_if(list.begin(), list.end(), [](const DiscoveryBeacon& b) { return b.device_id == "real"; });
      EXPECT_LE(list.size(), SenderRegistry::kMaxSenders);
    }
  }
  EXPECT_EQ(listed, 15);
}

TEST(SenderRegistry, AtMostSixtyFourSendersAndStaleOnesMakeRoom) {
  SenderRegistry r;
  const auto t = Clock::now();
  for (int i = 0; i < 100; ++i) r.record(beacon("d" + std::to_string(i), "n", "10.0.0.1"), "", t);
  EXPECT_EQ(r.size(), SenderRegistry::kMaxSenders);
  // Known senders are still refreshed while the registry is full.
  r.record(beacon("d0", "renamed", "10.0.0.1"), "", t + 1s);
  EXPECT_EQ(r.size(), SenderRegistry::kMaxSenders);
  // Once the others fall silent, a newcomer finds room.
  r.record(beacon("new", "n", "10.0.0.2"), "", t + 12s);
  const auto list = r.snapshot(t + 12s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id == "new" || list[1].device_id == "new", true);
}

}  // namespace
}  // namespace kq
