// The latency benchmark's figures from what a receiver sampled: which screen change each sampled
// picture shows, and how the pictures moved on while the content moved. Pure functions on the
// samples, so the rules can be checked without a screen, a sender or OBS.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace kq::latency {

using Ns = std::uint64_t;

// A change of the screen: the instant it was on the screen and the luma of its grey.
struct Change {
  Ns at = 0;
  int luma = 0;
};

// One picture a receiver showed: when, the luma at its centre, and a sum over a block of the
// scrolling strip (equal sums: the same picture shown again).
struct Sample {
  Ns at = 0;
  int luma = 0;
  long strip = 0;
};

// The greys are 34 luma steps apart; a sample within this many steps shows that grey.
constexpr int kLumaTolerance = 10;
// A change not shown within this time after it was on the screen counts as missed.
constexpr Ns kMatchBound = 1'000'000'000u;

inline bool shows_grey(const Sample& sample, int luma) { return std::abs(sample.luma - luma) <= kLumaTolerance; }

// Delay of each change to the picture that first shows it; nothing for a missed change.
//
// The pictures come in the order of the screen, so the changes are matched in order: a change
// is looked for only after the picture that showed the change before it (the last one seen),
// within `bound` of its own instant. Its picture is the first one after its instant that starts
// a run of its grey (the picture before shows another grey): a grey that is already showing
// belongs to an earlier change. A run of a later change's grey (a grey other than this
// change's) that starts before this change's grey ends the look: the road skipped this change.
// `samples` are in time order.
inline std::vector<std::optional<Ns>> match_changes(const std::vector<Change>& changes,
                                                    const std::vector<Sample>& samples,
                                                    Ns bound = kMatchBound) {
  std::vector<std::optional<Ns>> delays(changes.size());
  const auto starts_run = [&](std::size_t k, int luma) {
    return k > 0 && shows_grey(samples[k], luma) && !shows_grey(samples[k - 1], luma);
  };
  std::size_t look_from = 0;  // the first picture after the last match
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    for (std::size_t k = look_from; k < samples.size(); ++k) {
      const Sample& sample = samples[k];
      if (sample.at <= change.at) continue;
      if (sample.at - change.at > bound) break;
      if (starts_run(k, change.luma)) {
        delays[i] = sample.at - change.at;
        look_from = k + 1;
        break;
      }
      bool later_shown = false;
      for (std::size_t j = i + 1; j < changes.size() && changes[j].at < sample.at && !later_shown; ++j) {
        later_shown = std::abs(changes[j].luma - change.luma) > kLumaTolerance && starts_run(k, changes[j].luma);
      }
      if (later_shown) break;
    }
  }
  return delays;
}

// How the pictures a receiver showed moved on while the content moved (every picture of moving
// content is a new one): new pictures a second, and how long each picture stayed before the
// next new one (its hold).
struct PictureFlow {
  double new_per_second = 0;
  double longest_hold_ms = 0;
  double p95_hold_ms = 0;
  std::size_t holds = 0;
};

// Over the samples from `from` to `to` (in time order). A new picture is one whose strip differs
// from the picture before; its hold lasts to the next new picture, even one after `to`, or to
// the last sample when none follows (a picture still held at the end).
inline PictureFlow picture_flow(const std::vector<Sample>& samples, Ns from, Ns to) {
  PictureFlow flow;
  if (to <= from) return flow;
  std::vector<std::size_t> starts;  // new pictures from `from` on, and the first after `to`
  for (std::size_t k = 1; k < samples.size(); ++k) {
    if (samples[k].at < from || samples[k].strip == samples[k - 1].strip) continue;
    starts.push_back(k);
    if (samples[k].at > to) break;
  }
  std::size_t new_in_span = 0;
  std::vector<double> holds_ms;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const Sample& start = samples[starts[n]];
    if (start.at > to) break;
    ++new_in_span;
    const Ns end = n + 1 < starts.size() ? samples[starts[n + 1]].at : samples.back().at;
    holds_ms.push_back(static_cast<double>(end - start.at) / 1e6);
  }
  flow.new_per_second = static_cast<double>(new_in_span) * 1e9 / static_cast<double>(to - from);
  flow.holds = holds_ms.size();
  if (holds_ms.empty()) return flow;
  std::sort(holds_ms.begin(), holds_ms.end());
  flow.longest_hold_ms = holds_ms.back();
  const std::size_t p95 = (holds_ms.size() * 95 + 99) / 100;  // nearest rank
  flow.p95_hold_ms = holds_ms[std::min(p95, holds_ms.size()) - 1];
  return flow;
}

}  // namespace kq::latency
