#include "receive/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <vector>

#include "kq/proto/media.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Clock = ReassemblyClock;

std::vector<std::uint8_t> fragment(std::uint32_t frame_no, std::uint16_t index, std::uint16_t count,
                                   std::vector<std::uint8_t> chunk, std::uint8_t flags = 0,
                                   std::uint8_t codec = 2) {
  VideoFragmentHeader h;
  h.frame_no = frame_no;
  h.index = index;
  h.count = count;
  h.timestamp_us = 1000u + frame_no;
  h.width = 1920;
  h.height = 1080;
  h.codec = codec;
  h.flags = flags;
  h.chunk_len = static_cast<std::uint16_t>(chunk.size());
  const auto head = encode_video_fragment_header(h);
  std::vector<std::uint8_t> out(head.size() + chunk.size());
  std::copy(head.begin(), head.end(), out.begin());
  if (!chunk.empty()) std::memcpy(out.data() + head.size(), chunk.data(), chunk.size());
  return out;
}

std::vector<std::uint8_t> single(std::uint32_t frame_no, std::uint8_t flags = 0) {
  return fragment(frame_no, 0, 1, {static_cast<std::uint8_t>(frame_no)}, flags);
}

class ReassemblyTest : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::time_point() + 100s;
  Clock::time_point now = t0;
  FragmentReassembler r = new_reassembler(t0);
  std::optional<ReceivedFrame> feed(const std::vector<std::uint8_t>& d) { return reassemble_fragment(r, d, now); }
};

TEST_F(ReassemblyTest, RejectsMalformedDatagramsWithoutChangingState) {
  auto valid = fragment(7, 0, 1, {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
  };
  std::vector<Case> cases;
  cases.push_back({"31 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 31)});
  {
    auto d = fragment(7, 0, 1, {});
    d[26] = 1;  // announces one chunk byte that is not there
    cases.push_back({"chunk longer than datagram", d});
  }
  {
    auto d = valid;
    d.push_back(0);
    cases.push_back({"bytes beyond the chunk", d});
  }
  {
    auto d = valid;
    d[0] ^= 1;
    cases.push_back({"wrong magic", d});
  }
  for (std::uint8_t codec : {0, 4}) cases.push_back({"codec byte", fragment(7, 0, 1, {1}, 0, codec)});
  cases.push_back({"count 0", fragment(7, 0, 0, {1})});
  cases.push_back({"index = count", fragment(7, 3, 3, {1})});
  cases.push_back({"count above what 16 MiB needs", fragment(7, 0, 12429, {1})});
  cases.push_back({"chunk of 1351 bytes", fragment(7, 0, 2, std::vector<std::uint8_t>(1351, 9))});
  for (const Case& c : cases) {
    EXPECT_FALSE(feed(c.datagram)) << c.what;
    EXPECT_TRUE(r.partial.empty()) << c.what;
    EXPECT_FALSE(r.has_last) << c.what;
  }
  // The limits themselves are accepted.
  EXPECT_FALSE(feed(fragment(8, 0, 12428, std::vector<std::uint8_t>(1350, 9))));
  EXPECT_EQ(r.partial.size(), 1u);
}

TEST_F(ReassemblyTest, EmptyChunkSingleFragmentIsAFrame) {
  auto frame = feed(fragment(5, 0, 1, {}, kFrameKey, 1));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->payload.empty());
  EXPECT_EQ(frame->codec, 0);
  EXPECT_EQ(frame->frame_no, 5u);
  EXPECT_EQ(frame->timestamp_us, 1005u);
  EXPECT_EQ(frame->width, 1920);
  EXPECT_EQ(frame->height, 1080);
  EXPECT_EQ(frame->flags, kFrameKey);
}

TEST_F(ReassemblyTest, OutOfOrderFragmentsAssembleInIndexOrderAndDuplicatesChangeNothing) {
  EXPECT_FALSE(feed(fragment(1, 0, 3, {0xA, 0xA})));
  EXPECT_FALSE(feed(fragment(1, 2, 3, {0xC})));
  EXPECT_FALSE(feed(fragment(1, 2, 3, {0xD})));  // duplicate, ignored
  auto frame = feed(fragment(1, 1, 3, {0xB}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (FrameBytes{0xA, 0xA, 0xB, 0xC}));
  EXPECT_TRUE(r.partial.empty());
  EXPECT_EQ(r.partial_bytes, 0u);
}

TEST_F(ReassemblyTest, FirstFragmentFixesTheCount) {
  EXPECT_FALSE(feed(fragment(1, 0, 2, {1})));
  EXPECT_FALSE(feed(fragment(1, 2, 3, {3})));
  auto frame = feed(fragment(1, 1, 3, {2}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (FrameBytes{1, 2}));
}

TEST_F(ReassemblyTest, OrderingTable) {
  struct Case {
    std::uint32_t last;
    std::uint32_t next;
    bool accepted;
  };
  const Case cases[] = {
      {100, 100, false},        {100, 99, false},           {100, 101, true},
      {4294967295u, 0, true},   {500, 3, true},             {10, 3, false},
      {16, 5, true},            {15, 5, false},             {0, 0x80000000u, true},
      {0, 0x80000001u, false},  {4294967290u, 2, true},
  };
  for (const Case& c : cases) {
    r = new_reassembler(now);
    ASSERT_TRUE(feed(single(c.last)));
    EXPECT_EQ(static_cast<bool>(feed(single(c.next))), c.accepted) << c.last << " then " << c.next;
  }
}

TEST_F(ReassemblyTest, OldFragmentsDoNotRefreshActivityAndIdleResetAfterOneSecond) {
  ASSERT_TRUE(feed(single(100)));
  now += 600ms;
  EXPECT_FALSE(feed(single(99)));  // old; last activity stays at t0
  now = t0 + 1s;
  EXPECT_FALSE(feed(single(50)));  // exactly 1 s: no reset yet
  now = t0 + 1s + 1ms;
  auto frame = feed(single(50));  // more than 1 s idle: any number goes
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_no, 50u);
}

TEST_F(ReassemblyTest, ExpiryAfter120msSetsNeedKeyFrameUntilAKeyFrameIsDelivered) {
  EXPECT_FALSE(feed(fragment(1, 0, 2, {1})));
  now += 119ms;
  EXPECT_FALSE(feed(fragment(2, 0, 2, {1})));
  EXPECT_EQ(r.partial.size(), 2u);
  EXPECT_FALSE(r.need_key_frame);
  now = t0 + 120ms;
  EXPECT_FALSE(feed(fragment(1, 1, 2, {2})));  // frame 1 expired on this very call
  EXPECT_TRUE(r.need_key_frame);
  auto frame = feed(fragment(2, 1, 2, {2}));
  ASSERT_TRUE(frame);
  EXPECT_TRUE(r.need_key_frame);  // not a key frame
  ASSERT_TRUE(feed(single(3, kFrameKey)));
  EXPECT_FALSE(r.need_key_frame);
}

TEST_F(ReassemblyTest, AFloodOfDistinctFrameNumbersKeepsMemoryBounded) {
  const std::vector<std::uint8_t> chunk(1350, 0x55);
  for (std::uint32_t n = 1; n <= 20000; ++n) {
    // First fragments of frames that never complete, each announcing the largest count.
    EXPECT_FALSE(feed(fragment(n, 0, 12428, chunk)));
    ASSERT_LE(r.partial.size(), kMaxPartialFrames);
    ASSERT_LE(r.partial_bytes, kMaxPartialBytes);
  }
  EXPECT_EQ(r.partial.size(), kMaxPartialFrames);
  EXPECT_EQ(r.partial_bytes, kMaxPartialFrames * chunk.size());
  EXPECT_TRUE(r.need_key_frame);  // frames were evicted
  // The survivors are the newest 32.
  EXPECT_TRUE(r.partial.count(20000));
  EXPECT_TRUE(r.partial.count(20000 - 31));
  EXPECT_FALSE(r.partial.count(20000 - 32));
}

TEST_F(ReassemblyTest, ManyFragmentsOfOneFrameStayWithinTheByteBound) {
  // Two large frames at once: the held bytes never pass 32 MiB, the oldest gives way.
  const std::vector<std::uint8_t> chunk(1350, 1);
  for (std::uint16_t i = 0; i < 12427; ++i) EXPECT_FALSE(feed(fragment(1, i, 12428, chunk)));
  for (std::uint16_t i = 0; i < 12427; ++i) EXPECT_FALSE(feed(fragment(2, i, 12428, chunk)));
  for (std::uint16_t i = 0; i < 2000; ++i) {
    EXPECT_FALSE(feed(fragment(3, i, 12428, chunk)));
    ASSERT_LE(r.partial_bytes, kMaxPartialBytes);
  }
  EXPECT_FALSE(r.partial.count(1));
  EXPECT_TRUE(r.need_key_frame);
}

TEST_F(ReassemblyTest, AFrameAbove16MiBIsNeverAssembled) {
  // 12428 chunks of 1350 bytes would be 16,777,800 bytes.
  const std::vector<std::uint8_t> chunk(1350, 2);
  std::optional<ReceivedFrame> frame;
  for (std::uint16_t i = 0; i < 12428; ++i) frame = feed(fragment(9, i, 12428, chunk));
  EXPECT_FALSE(frame);
  EXPECT_TRUE(r.partial.empty());
  EXPECT_TRUE(r.need_key_frame);
  // Exactly 16 MiB is delivered: 12427 full chunks and one of 1066 bytes.
  std::uint16_t last = 12427;
  for (std::uint16_t i = 0; i < last; ++i) frame = feed(fragment(10, i, 12428, chunk));
  EXPECT_FALSE(frame);
  frame = feed(fragment(10, last, 12428, std::vector<std::uint8_t>(16777216 - 12427 * 1350, 3)));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), 16777216u);
  EXPECT_EQ(frame->payload.back(), 3);
}

TEST_F(ReassemblyTest, TwoSendersShareTheOrdering) {
  ASSERT_TRUE(feed(single(1000)));
  EXPECT_FALSE(feed(single(200)));  // the lagging sender's frames look old
  EXPECT_TRUE(feed(single(1001)));
}

// Strangers' fragments from 64 new addresses arrive between the two halves of the sender's
// frame: the reassembler of a sender that keeps its place stays (the frame is completed), the
// strangers take turns in the other places, and one finding no place is turned away.
TEST_F(ReassemblyTest, StrangersNeverTakeTheReassemblerOfASenderThatKeepsItsPlace) {
  SenderReassemblers senders;
  const auto keeps_place = [](const std::string& sender) {
    return sender == "10.0.0.1" ? SenderPlace::Pictures : SenderPlace::Stranger;
  };
  ASSERT_NE(senders.of("10.0.0.1", now, keeps_place), nullptr);
  EXPECT_FALSE(reassemble_fragment(*senders.of("10.0.0.1", now, keeps_place), fragment(50, 0, 2, {1}), now));
  for (int i = 1; i <= 64; ++i) {
    now += 1ms;
    FragmentReassembler* stranger = senders.of("10.9.0." + std::to_string(i), now, keeps_place);
    ASSERT_NE(stranger, nullptr) << i;
    EXPECT_TRUE(reassemble_fragment(*stranger, single(static_cast<std::uint32_t>(i)), now)) << i;
  }
  EXPECT_EQ(senders.size(), kMaxReassemblySenders);
  const auto frame = reassemble_fragment(*senders.of("10.0.0.1", now, keeps_place), fragment(50, 1, 2, {2}), now);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (FrameBytes{1, 2}));
  // With every place held by senders that keep theirs, a stranger finds none.
  SenderReassemblers kept;
  const auto pictures_from_10_0_0 = [](const std::string& s) {
    return s.rfind("10.0.0.", 0) == 0 ? SenderPlace::Pictures : SenderPlace::Stranger;
  };
  for (int i = 1; i <= 4; ++i) ASSERT_NE(kept.of("10.0.0." + std::to_string(i), now, pictures_from_10_0_0), nullptr);
  EXPECT_EQ(kept.of("10.9.9.9", now, pictures_from_10_0_0), nullptr);
  EXPECT_EQ(kept.size(), kMaxReassemblySenders);
}

TEST_F(ReassemblyTest, EachSenderHasItsOwnOrderingAndTheIdleLongestGivesWay) {
  SenderReassemblers senders;
  auto deliver = [&](const std::string& sender, std::uint32_t frame_no) {
    return reassemble_fragment(*senders.of(sender, now), single(frame_no), now).has_value();
  };
  EXPECT_TRUE(deliver("10.0.0.1", 1000));
  EXPECT_TRUE(deliver("10.0.0.2", 200));  // its own numbers, not older than the other's
  EXPECT_TRUE(deliver("10.0.0.1", 1001));
  EXPECT_TRUE(deliver("10.0.0.2", 201));
  EXPECT_FALSE(deliver("10.0.0.2", 201));
  EXPECT_EQ(senders.of("10.0.0.1", now)->max_partial_bytes, kSenderPartialBytes);
  // Four senders at most: a fifth replaces the one heard from least recently (10.0.0.1 here),
  // which then starts again from nothing.
  for (const char* sender : {"10.0.0.3", "10.0.0.4"}) {
    now += 10ms;
    EXPECT_TRUE(deliver(sender, 5));
  }
  now += 10ms;
  EXPECT_TRUE(deliver("10.0.0.2", 202));
  now += 10ms;
  EXPECT_TRUE(deliver("10.0.0.5", 9));
  EXPECT_EQ(senders.size(), kMaxReassemblySenders);
  EXPECT_TRUE(deliver("10.0.0.2", 203));
  EXPECT_FALSE(deliver("10.0.0.2", 100));  // still known: an old number is refused
  EXPECT_TRUE(deliver("10.0.0.1", 100));  // forgotten: a lower number is new again
}

// With half the bytes of a lone reassembler, a sender's reassembler still holds a 16 MiB frame.
TEST_F(ReassemblyTest, ASendersByteLimitStillFitsTheLargestFrame) {
  EXPECT_GE(kSenderPartialBytes, kMaxFrameBytes);
  EXPECT_LE(kSenderPartialBytes * kMaxReassemblySenders, 2 * kMaxPartialBytes);
}

}  // namespace
}  // namespace kq
