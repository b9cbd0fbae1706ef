#include "audio/audio_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kq {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1'000'000 * kMs;  // OBS's clock when the stream starts
constexpr std::uint64_t kLead = static_cast<std::uint64_t>(kAudioLeadNs);
constexpr std::int64_t kLeadMs = kAudioLeadNs / 1'000'000;

TEST(AudioTimeline, JitteredArrivalsGetContinuousTimestamps) {
  AudioTimeline timeline;
  std::mt19937 random(29);
  std::uniform_int_distribution<int> jitter(-15, 15);
  // Ten seconds of 10 ms packets arriving up to 15 ms early or late, in order.
  std::uint64_t last_arrival = 0;
  for (std::uint32_t k = 0; k < 1000; ++k) {
    std::uint64_t arrival = kT0 + 15 * kMs + k * 10 * kMs + static_cast<std::uint64_t>(jitter(random) * 1'000'000LL);
    if (k == 0) arrival = kT0;
    arrival = std::max(arrival, last_arrival);
    last_arrival = arrival;
    const auto placed = timeline.place(k + 1, 480, 48000, arrival);
    ASSERT_TRUE(placed) << k;
    EXPECT_EQ(placed->timestamp_ns, kT0 + kLead + k * 10 * kMs) << k;
    EXPECT_EQ(placed->silent_frames, 0u) << k;
    EXPECT_EQ(placed->anchored, k == 0) << k;
  }
}

TEST(AudioTimeline, TimestampsFollowTheFrameCountAtAnyRate) {
  const struct {
    std::uint32_t rate;
    std::uint32_t frames;
  } cases[] = {{48000, 480}, {44100, 441}, {44100, 512}, {8000, 1}, {192000, 7}};
  for (const auto& c : cases) {
    AudioTimeline timeline;
    for (std::uint32_t k = 0; k < 500; ++k) {
      const auto placed = timeline.place(k, c.frames, c.rate, kT0 + audio_frames_ns(std::uint64_t{k} * c.frames, c.rate));
      ASSERT_TRUE(placed);
      // Exactly the frames so far at the rate, rounded down once (no rounding error adds up).
      EXPECT_EQ(placed->timestamp_ns, kT0 + kLead + std::uint64_t{k} * c.frames * 1'000'000'000ull / c.rate)
          << c.rate << " " << c.frames << " " << k;
      EXPECT_FALSE(k > 0 && placed->anchored);
    }
  }
  EXPECT_EQ(audio_frames_ns(std::uint64_t{48000} * 3600 * 24 * 365, 48000), 3600ull * 24 * 365 * 1'000'000'000ull);
}

// One packet after a steady stream of packets 1001..1010, each 10 ms at 48 kHz arriving on time.
struct NextPacket {
  const char* what;
  std::int64_t sequence;      // after packet 1000
  std::int64_t arrival_ms;    // after the arrival of packet 1010
  bool placed;
  bool anchored;
  std::int64_t timestamp_ms;  // after packet 1010's timestamp
  std::uint32_t silent_frames;
  std::int64_t silence_ms;    // after packet 1010's timestamp
};

TEST(AudioTimeline, LostLateRepeatedAndJumpingPackets) {
  const NextPacket cases[] = {
      {"next", 11, 10, true, false, 10, 0, 0},
      {"one lost", 12, 20, true, false, 20, 480, 10},
      {"five lost", 16, 60, true, false, 60, 2400, 10},
      // 70 ms or more of lost packets: OBS takes the step as it stands and leaves it silent.
      {"seven lost", 18, 80, true, false, 80, 0, 0},
      {"a second lost", 111, 990, true, false, 1010, 0, 0},
      {"a jump ahead", 112, 20, true, true, 20, 0, 0},
      {"late", 9, 10, false, false, 0, 0, 0},
      {"repeated", 10, 10, false, false, 0, 0, 0},
      {"sender started again", 1 - 1000, 10, true, true, 10, 0, 0},
      {"after a pause", 11, 1011, true, true, 1011, 0, 0},
      // A little late: it keeps its place (OBS waits for it, or moves the sound itself).
      {"20 ms past its place", 11, kLeadMs + 30, true, false, 10, 0, 0},
      // Further behind than OBS would take as a step: the timeline starts anew (and runs
      // further ahead from now on, see below).
      {"21 ms past its place", 11, kLeadMs + 31, true, true, kLeadMs + 31, 0, 0},
      {"a stall of 300 ms", 11, 300, true, true, 300, 0, 0},
  };
  for (const NextPacket& c : cases) {
    SCOPED_TRACE(c.what);
    AudioTimeline timeline;
    for (std::uint32_t k = 1; k <= 10; ++k) ASSERT_TRUE(timeline.place(1000 + k, 480, 48000, kT0 + (k - 1) * 10 * kMs));
    const std::uint64_t arrival10 = kT0 + 90 * kMs;
    const std::uint64_t stamp10 = kT0 + kLead + 90 * kMs;
    const auto placed = timeline.place(static_cast<std::uint32_t>(1000 + c.sequence), 480, 48000,
                                       arrival10 + static_cast<std::uint64_t>(c.arrival_ms) * kMs);
    ASSERT_EQ(placed.has_value(), c.placed);
    if (!placed) {
      // The stream goes on where it was.
      const auto next = timeline.place(1011, 480, 48000, arrival10 + 10 * kMs);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->timestamp_ns, stamp10 + 10 * kMs);
      continue;
    }
    EXPECT_EQ(placed->anchored, c.anchored);
    EXPECT_EQ(static_cast<std::int64_t>(placed->timestamp_ns - stamp10), c.timestamp_ms * static_cast<std::int64_t>(kMs));
    EXPECT_EQ(placed->silent_frames, c.silent_frames);
    if (c.silent_frames > 0) {
      EXPECT_EQ(placed->silence_ns, stamp10 + static_cast<std::uint64_t>(c.silence_ms) * kMs);
    }
  }
}

TEST(AudioTimeline, AStreamRunningAheadIsPulledBackAfterAWholeSecond) {
  // A sender whose packets come twice as fast as they play: the timeline runs further and
  // further ahead of arrival; it starts anew once every packet of a whole second was more than
  // the allowance plus 70 ms early, and not before.
  AudioTimeline timeline;
  std::uint64_t anchored_at = 0;
  for (std::uint32_t k = 0; k < 600 && anchored_at == 0; ++k) {
    const std::uint64_t arrival = kT0 + k * 5 * kMs;
    const auto placed = timeline.place(k, 480, 48000, arrival);
    ASSERT_TRUE(placed);
    if (k > 0 && placed->anchored) {
      anchored_at = arrival;
      EXPECT_EQ(placed->timestamp_ns, arrival + kLead);
    } else {
      EXPECT_EQ(placed->timestamp_ns, kT0 + kLead + k * 10 * kMs);
    }
  }
  // The first window (0 to 1 s) still held packets close to the allowance; the second did not.
  EXPECT_EQ(anchored_at, kT0 + 2000 * kMs);
}

// The sound of a sender on a busy computer (measured with the whole road under load: 8 cores,
// load 16 to 18): 10 ms packets, and every few seconds a stall of the capture or the sound
// server, after which the held-back packets arrive together. Start (s) and length (ms).
struct Stall {
  double at_s;
  int ms;
};
constexpr Stall kMeasuredStalls[] = {{12.9, 70},  {14.0, 82},  {16.7, 83},  {16.8, 112}, {17.4, 63}, {35.6, 70},
                                     {36.0, 67},  {42.8, 64},  {48.7, 107}, {64.5, 115}, {66.5, 141}};
constexpr double kMeasuredSeconds = 70;

// When packet k (captured at k x 10 ms) arrives: right away, or when the stall holding it ends.
// The stalls repeat every `period_s`.
std::uint64_t arrival_under_stalls(std::uint32_t k, std::span<const Stall> stalls, double period_s) {
  const std::uint64_t captured = kT0 + std::uint64_t{k} * 10 * kMs;
  std::uint64_t arrival = captured + 1 * kMs;
  const auto period = static_cast<std::uint64_t>(period_s * 1000) * kMs;
  for (std::uint64_t from = kT0; from <= captured; from += period) {
    for (const Stall& stall : stalls) {
      const std::uint64_t start = from + static_cast<std::uint64_t>(stall.at_s * 1000) * kMs;
      const std::uint64_t end = start + static_cast<std::uint64_t>(stall.ms) * kMs;
      if (captured >= start && captured < end) arrival = std::max(arrival, end);
    }
  }
  return arrival;
}

// What OBS would make of a timeline fed packets 0 .. count-1 arriving as `arrival` says, counted
// from packet `from` on: how often the sound starts anew (a gap) and how many packets come
// after their place (silence where OBS has mixed it already).
struct Damage {
  int restarts = 0;
  int late = 0;
  std::uint64_t most_ahead_ns = 0;
};

template <class Arrival>
Damage feed(AudioTimeline& timeline, std::uint32_t first, std::uint32_t count, std::uint32_t from, Arrival arrival_of) {
  Damage damage;
  std::uint64_t end = 0;  // where the previous packet ended
  for (std::uint32_t k = first; k < first + count; ++k) {
    const std::uint64_t arrival = arrival_of(k);
    const auto placed = timeline.place(k + 1, 480, 48000, arrival);
    EXPECT_TRUE(placed) << k;
    if (!placed) return damage;
    if (k >= from) {
      if (k > 0 && (placed->anchored || (k > first && placed->timestamp_ns != end))) ++damage.restarts;
      if (placed->timestamp_ns < arrival) ++damage.late;
      if (placed->timestamp_ns > arrival) damage.most_ahead_ns = std::max(damage.most_ahead_ns, placed->timestamp_ns - arrival);
    }
    end = placed->timestamp_ns + 10 * kMs;
  }
  return damage;
}

TEST(AudioTimeline, StallsUpToTheStartingAllowanceCostNoGap) {
  std::vector<Stall> short_ones;
  for (const Stall& stall : kMeasuredStalls) {
    if (stall.ms <= kAudioLeadNs / 1'000'000) short_ones.push_back(stall);
  }
  ASSERT_EQ(short_ones.size(), 7u);
  AudioTimeline timeline;
  const Damage damage = feed(timeline, 0, 7000, 0, [&](std::uint32_t k) { return arrival_under_stalls(k, short_ones, 1000); });
  EXPECT_EQ(damage.restarts, 0);
  EXPECT_EQ(damage.late, 0);
  EXPECT_EQ(timeline.lead_ns(), kAudioLeadNs);
}

TEST(AudioTimeline, ALongerStallCostsOneGapAndThenNoneOfItsLength) {
  // The measured minute, twice: the 141 ms stall of the first costs a gap, the second costs none.
  AudioTimeline timeline;
  const auto arrival = [](std::uint32_t k) { return arrival_under_stalls(k, kMeasuredStalls, kMeasuredSeconds); };
  const Damage first = feed(timeline, 0, 7000, 0, arrival);
  EXPECT_EQ(first.restarts, 1);
  EXPECT_GE(timeline.lead_ns(), 141'000'000);
  EXPECT_LE(timeline.lead_ns(), kAudioMaxLeadNs);
  const Damage second = feed(timeline, 7000, 7000, 7000, arrival);
  EXPECT_EQ(second.restarts, 0);
  EXPECT_EQ(second.late, 0);
  // The held-back packets of a stall run ahead of arrival for a moment, no more.
  EXPECT_LE(second.most_ahead_ns, static_cast<std::uint64_t>(kAudioMaxLeadNs) + 150 * kMs);
}

TEST(AudioTimeline, AStallNoAllowanceCouldCoverLeavesTheAllowanceAsItWas) {
  const Stall frozen[] = {{2.0, 600}};
  AudioTimeline timeline;
  int restarts = 0;
  for (std::uint32_t k = 0; k < 500; ++k) {
    const std::uint64_t arrival = arrival_under_stalls(k, frozen, 1000);
    const auto placed = timeline.place(k + 1, 480, 48000, arrival);
    ASSERT_TRUE(placed);
    if (k > 0 && placed->anchored) {
      ++restarts;
      // Only the least allowance ahead of its arrival.
      EXPECT_EQ(placed->timestamp_ns, arrival + static_cast<std::uint64_t>(kAudioLeadNs));
    }
  }
  // A gap, and then the held-back 600 ms are pulled back onto the allowance a second later.
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(timeline.lead_ns(), kAudioLeadNs);
}

TEST(AudioTimeline, ANewRateStartsAnew) {
  AudioTimeline timeline;
  ASSERT_TRUE(timeline.place(1, 480, 48000, kT0));
  const auto placed = timeline.place(2, 441, 44100, kT0 + 10 * kMs);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->anchored);
  EXPECT_EQ(placed->timestamp_ns, kT0 + 10 * kMs + kLead);
  EXPECT_FALSE(timeline.place(3, 0, 44100, kT0 + 20 * kMs));  // an empty packet has no place
}

TEST(AudioTimelines, OneTimelinePerSenderAndChannelAndNoMoreThanTheLimit) {
  AudioTimelines timelines;
  for (std::uint32_t i = 0; i < kMaxAudioStreams; ++i) {
    ASSERT_TRUE(timelines.of("10.0.0." + std::to_string(i), 1).place(1, 480, 48000, kT0 + i * kMs));
  }
  EXPECT_EQ(&timelines.of("10.0.0.3", 1), &timelines.of("10.0.0.3", 1));
  EXPECT_NE(&timelines.of("10.0.0.3", 1), &timelines.of("10.0.0.3", 2));  // a new stream...
  EXPECT_EQ(timelines.size(), kMaxAudioStreams);                           // ...in place of the oldest
  // 10.0.0.0 was heard from longest ago: it starts anew.
  EXPECT_TRUE(timelines.of("10.0.0.0", 1).place(2, 480, 48000, kT0 + 100 * kMs)->anchored);
  EXPECT_FALSE(timelines.of("10.0.0.5", 1).place(2, 480, 48000, kT0 + 15 * kMs)->anchored);
}

}  // namespace
}  // namespace kq
