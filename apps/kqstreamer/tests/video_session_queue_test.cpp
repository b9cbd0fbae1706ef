// The frame queue between the video pipeline and the media sender.
#include "encode/frame_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// The payload holds no bytes, each equal to no, so its size also tells the frame apart. frame(0)
// has an empty payload.
kq::EncodedFrame frame(std::uint32_t no) {
  kq::EncodedFrame f;
  f.frame_no = no;
  f.payload.assign(no, static_cast<std::uint8_t>(no));
  return f;
}

TEST(FrameQueue, FullQueueDropsTheNewFrameAndKeepsTheQueuedOnes) {
  auto [tx, rx] = kq::make_frame_queue();
  EXPECT_TRUE(tx.offer(frame(1)));
  EXPECT_TRUE(tx.has_room());
  EXPECT_TRUE(tx.offer(frame(2)));
  EXPECT_FALSE(tx.has_room());
  // The queue holds two frames. A third offer is refused, and the new frame is dropped rather than
  // an old one.
  EXPECT_FALSE(tx.offer(frame(3)));  // dropped
  EXPECT_EQ(rx.take()->frame_no, 1u);
  EXPECT_TRUE(tx.has_room());
  EXPECT_TRUE(tx.offer(frame(4)));
  EXPECT_EQ(rx.take()->frame_no, 2u);
  auto last = rx.take();
  EXPECT_EQ(last->frame_no, 4u);
  EXPECT_EQ(last->payload.size(), 4u);
}

TEST(FrameQueue, ClosingLetsTheReceiverDrainThenEnd) {
  auto [tx, rx] = kq::make_frame_queue();
  ASSERT_TRUE(tx.offer(frame(1)));
  {
    // Destroying the sender that took over tx's end closes the queue. The receiver still drains
    // what was queued, then gets nullopt on every later take.
    kq::FrameSender gone = std::move(tx);  // the pipeline lets go of its end
  }
  EXPECT_FALSE(tx.has_room());
  EXPECT_FALSE(tx.offer(frame(2)));  // a moved-from end sends nothing
  ASSERT_TRUE(rx.take().has_value());
  EXPECT_FALSE(rx.take().has_value());
  EXPECT_FALSE(rx.take().has_value());
}

TEST(FrameQueue, TakeWaitsForAFrameOrTheEnd) {
  auto [tx, rx] = kq::make_frame_queue();
  auto waiting = std::async(std::launch::async, [&rx] {
    std::vector<std::uint32_t> got;
    while (auto f = rx.take()) got.push_back(f->frame_no);
    return got;
  });
  // Still waiting after 50 ms: take blocks on an empty open queue instead of returning nothing.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // One producer offering without waiting: every frame arrives once, in order, or is dropped.
  std::uint32_t offered = 0;
  std::vector<std::uint32_t> accepted;
  for (std::uint32_t no = 1; no <= 2000; ++no) {
    // Numbers repeat modulo 50, so the order check relies on the accepted list as a whole. A
    // refused offer is simply not recorded.
    if (tx.offer(frame(no % 50))) accepted.push_back(no % 50);
    ++offered;
  }
  // Closing is what ends the consumer's while loop once the queue is empty.
  tx.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Equal lists mean no accepted frame was lost, duplicated or reordered.
  EXPECT_EQ(waiting.get(), accepted);
}

TEST(FrameQueue, GoneReceiverMakesOffersDrop) {
  auto [tx, rx] = kq::make_frame_queue();
  { kq::FrameReceiver gone = std::move(rx); }
  // With the receiving end gone, has_room is false and every offer is refused.
  EXPECT_FALSE(tx.has_room());
  EXPECT_FALSE(tx.offer(frame(1)));
}

}  // namespace
