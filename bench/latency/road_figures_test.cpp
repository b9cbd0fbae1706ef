// The latency benchmark's rules for matching screen changes with sampled pictures and for the
// flow of pictures, on made-up receiver samples.
#include "road_figures.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kq::latency {
namespace {

// Times in the cases are milliseconds from an origin well after zero (the clock is unsigned).
constexpr Ns kOrigin = 100'000'000'000u;
// Truncates to whole nanoseconds: at_ms(55) is kOrigin plus 55,000,000.
Ns at_ms(double ms) { return kOrigin + static_cast<Ns>(ms * 1e6); }

// The greys' luma values in the benchmark.
constexpr int kG42 = 42, kG80 = 80, kG119 = 119, kG158 = 158;

// What a receiver showed: the grey of the last run begun at or before each instant, sampled
// every 10 ms from -100 ms to `until_ms` at 5 ms past each ten.
std::vector<Sample> shown(std::initializer_list<std::pair<double, int>> runs, double until_ms) {
  // Each sample gets a new strip value, so every sample counts as a new picture.
  std::vector<Sample> samples;
  long strip = 0;
  // Samples fall at -95, -85, … ms. With runs {-1000, kG158} and {50, kG80}, the sample at 45
  // still shows kG158 and the one at 55 shows kG80. A change at 0 shown at 50 is therefore first
  // sampled at 55, a delay of 55 ms.
  for (double t = -95; t <= until_ms; t += 10) {
    // Starts from the first run's grey, and later runs overwrite it. This relies on `runs` being
    // listed in ascending order of their start.
    int luma = runs.begin()->second;
    for (const auto& [from, grey] : runs) {
      if (from <= t) luma = grey;
    }
    samples.push_back({at_ms(t), luma, ++strip});
  }
  return samples;
}

struct MatchCase {
  std::string name;
  std::vector<std::pair<double, int>> changes;  // instant (ms), luma
  std::vector<Sample> samples;
  // One entry per change; std::nullopt marks a change expected to be missed.
  std::vector<std::optional<double>> delays_ms;
};

TEST(LatencyChangeMatching, TableOfRoads) {
  // In the first case the changes at 0, 200 and 400 ms go on screen at 50, 250 and 450 ms. The
  // first samples after those are at 55, 255 and 455 ms, so each delay is 55 ms.
  const std::vector<MatchCase> cases = {
      {"ordered matches, each 55 ms after its change",
       {{0, kG80}, {200, kG119}, {400, kG42}},
       shown({{-1000, kG158}, {50, kG80}, {250, kG119}, {450, kG42}}, 700),
       {55, 55, 55}},
      {"a delay beyond the gap: an earlier change's grey still showing is not the later change's",
       {{0, kG80}, {200, kG119}, {400, kG80}, {600, kG158}},
       shown({{-1000, kG42}, {450, kG80}, {650, kG119}, {850, kG80}, {1050, kG158}}, 1300),
       {455, 455, 455, 455}},
      {"a change never shown is missed, the next is still matched",
       {{0, kG80}, {200, kG119}, {400, kG158}},
       shown({{-1000, kG42}, {50, kG80}, {450, kG158}}, 700),
       {55, std::nullopt, 55}},
      {"a later change's grey does not match an earlier change that was never shown",
       {{0, kG80}, {200, kG119}, {400, kG80}},
       shown({{-1000, kG42}, {250, kG119}, {450, kG80}}, 700),
       {std::nullopt, 55, 55}},
      {"a grey still showing from the change before the missed one is not a new picture",
       {{0, kG80}, {200, kG119}, {400, kG80}},
       shown({{-1000, kG42}, {50, kG80}}, 1500),
       {55, std::nullopt, std::nullopt}},
      {"within the bound",
       {{0, kG80}},
       shown({{-1000, kG42}, {990, kG80}}, 1200),
       {995}},
      {"beyond the bound",
       {{0, kG80}, {200, kG119}},
       shown({{-1000, kG42}, {1200, kG80}, {1400, kG119}}, 1700),
       {std::nullopt, std::nullopt}},
      {"a grey within the tolerance matches, one beyond it does not",
       {{0, kG80}, {200, kG119}},
       shown({{-1000, kG42}, {30, kG80 + 12}, {60, kG80 + 9}, {230, kG119 - 11}, {260, kG119 - 10}}, 400),
       {65, 65}},
      {"the grey already on the screen before the first change is not its picture",
       {{0, kG80}},
       shown({{-1000, kG80}}, 500),
       {std::nullopt}},
  };
  // Every case uses the default bound of kMatchBound.
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Change> changes;
    for (const auto& [ms, luma] : c.changes) changes.push_back({at_ms(ms), luma});
    std::vector<std::optional<double>> delays_ms;
    for (const std::optional<Ns>& delay : match_changes(changes, c.samples)) {
      // Nanoseconds become milliseconds. The delays are whole milliseconds built from whole
      // nanoseconds, so exact equality against the table holds.
      delays_ms.push_back(delay ? std::optional<double>(static_cast<double>(*delay) / 1e6) : std::nullopt);
    }
    EXPECT_EQ(delays_ms, c.delays_ms);
  }
}

// OBS-like output: a picture every 1000/60 ms from 0 to `until_ms`; `strip_of` gives each
// picture's strip (equal strips: the same picture again).
template <typename StripOf>
std::vector<Sample> output(double until_ms, StripOf strip_of) {
  std::vector<Sample> samples;
  // Picture n falls at n * 1000 / 60 ms, truncated to nanoseconds by at_ms. Picture 6 lands
  // exactly on 100 ms and picture 66 exactly on 1100 ms.
  for (int n = 0; n * 1000.0 / 60 <= until_ms; ++n) samples.push_back({at_ms(n * 1000.0 / 60), 0, strip_of(n)});
  return samples;
}

TEST(LatencyPictureFlow, NewPicturesAndHolds) {
  // The span is 1000 ms, so new_per_second equals the count of new pictures in it. Pictures 6 to
  // 66 lie inside: 61 new pictures, within 1 of 60.
  const Ns from = at_ms(100), to = at_ms(1100);
  {
    SCOPED_TRACE("every picture new");
    const PictureFlow flow = picture_flow(output(1500, [](int n) { return n; }), from, to);
    EXPECT_NEAR(flow.new_per_second, 60, 1);
    EXPECT_NEAR(flow.longest_hold_ms, 16.7, 0.1);
    EXPECT_NEAR(flow.p95_hold_ms, 16.7, 0.1);
  }
  {
    SCOPED_TRACE("every picture shown twice");
    // Strips change only at even n, so pictures 6, 8, …, 66 are new. That gives 31 in the span,
    // each held for two frames (33.3 ms).
    const PictureFlow flow = picture_flow(output(1500, [](int n) { return n / 2; }), from, to);
    EXPECT_NEAR(flow.new_per_second, 30, 1);
    EXPECT_NEAR(flow.longest_hold_ms, 33.3, 0.1);
  }
  {
    SCOPED_TRACE("one picture held for 12 frames (200 ms) in the span");
    // Picture 30 (500 ms) holds until picture 42 (700 ms), leaving 50 holds in the span. The
    // nearest rank is (50 * 95 + 99) / 100 = 48, so the 48th of the sorted holds is 16.7 ms; only
    // the 50th is 200 ms.
    const PictureFlow flow = picture_flow(output(1500, [](int n) { return n >= 30 && n < 42 ? 30 : n; }), from, to);
    EXPECT_NEAR(flow.longest_hold_ms, 200, 0.1);
    EXPECT_NEAR(flow.p95_hold_ms, 16.7, 0.1);
  }
  {
    SCOPED_TRACE("a hold begun in the span lasts until the next new picture after it");
    // Picture 60 starts at 1000 ms, inside the span. Its end is picture 72 at 1200 ms, which lies
    // after `to` but still closes the hold.
    const PictureFlow flow = picture_flow(output(1500, [](int n) { return n >= 60 && n < 72 ? 60 : n; }), from, to);
    EXPECT_NEAR(flow.longest_hold_ms, 200, 0.1);
  }
  {
    SCOPED_TRACE("a picture still held at the last sample holds until it");
    // No new picture follows picture 60, so its hold ends at the last sample: picture 78 at 1300
    // ms, giving 300 ms.
    const PictureFlow flow = picture_flow(output(1300, [](int n) { return n >= 60 ? 60 : n; }), from, to);
    EXPECT_NEAR(flow.longest_hold_ms, 300, 0.1);
  }
  {
    SCOPED_TRACE("a hold before the span does not count");
    // Picture 6 at 100 ms is new but lies before `from` at 150 ms. Neither it nor the 100 ms hold
    // of picture 0 before it is counted.
    const PictureFlow flow = picture_flow(output(1500, [](int n) { return n < 6 ? 0 : n; }), at_ms(150), to);
    EXPECT_NEAR(flow.longest_hold_ms, 16.7, 0.1);
  }
}

}  // namespace
}  // namespace kq::latency
