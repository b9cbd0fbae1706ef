#include "hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace kq {
namespace {

TEST(Hub, ManyThreadsAskingAtOnceGetOneHub) {
  std::vector<std::thread> threads;
  std::vector<HubState*> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = hub().get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<HubState*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], hub().get());
}

TEST(Hub, LockedTextReplacesOnlyWhenDifferent) {
  LockedText text;
  EXPECT_TRUE(text.set_if_different("10.0.0.1"));
  EXPECT_FALSE(text.set_if_different("10.0.0.1"));
  EXPECT_EQ(text.get(), "10.0.0.1");
}

// A worker delivering to a source holds the output gate; the source's destroy must wait until
// the delivery has finished, and afterwards no worker can see the source any more.
TEST(Hub, DestroyWaitsForDeliveriesInProgress) {
  SourceMap<VideoSourceEntry> map;
  obs::Source* handle = reinterpret_cast<obs::Source*>(0x10);
  map.insert(7, VideoSourceEntry{"", handle, true});

  std::atomic<bool> delivering{false};
  std::atomic<bool> removed{false};
  std::atomic<bool> removed_during_delivery{false};
  std::thread worker([&] {
    auto gate = map.outputs();
    auto entries = map.copy();
    delivering = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Still delivering to the copied handle: the destroy must not have finished.
    removed_during_delivery = removed.load();
  });
  while (!delivering) std::this_thread::yield();
  map.remove(7);
  removed = true;
  worker.join();
  EXPECT_FALSE(removed_during_delivery.load());
  auto gate = map.outputs();
  EXPECT_TRUE(map.copy().empty());
}

TEST(ThreadGroupTest, JoinAllWaitsForEveryThreadIncludingLateStarts) {
  ThreadGroup group;
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.start([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A thread that starts another one on its way out: join_all still waits for it.
      (void)group.start([&] { ++finished; });
      ++finished;
    }).ok());
  }
  EXPECT_EQ(group.running(), 3u);
  stop = true;
  group.join_all();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_EQ(group.running(), 0u);
}

TEST(ThreadGroupTest, FinishedThreadsAreReaped) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group.start([] {}).ok());
  // Empty threads end at once; a loaded machine may take a while to schedule all of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (group.running() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(group.running(), 0u);
  group.join_all();
}

}  // namespace
}  // namespace kq
