#include "audio/audio_timeline.h"

#include <algorithm>
#include <limits>

namespace kq {

namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

}  // namespace

std::uint64_t audio_frames_ns(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  return frames / rate * kSecondNs + frames % rate * kSecondNs / rate;
}

void AudioTimeline::anchor(std::uint64_t at_ns, std::uint32_t rate, std::uint64_t now_ns) {
  anchored_ = true;
  anchor_ns_ = at_ns;
  frames_ = 0;
  rate_ = rate;
  window_start_ns_ = now_ns;
  window_min_ahead_ns_ = std::numeric_limits<std::int64_t>::max();
}

std::optional<AudioPlacement> AudioTimeline::place(std::uint32_t sequence, std::uint32_t frames,
                                                   std::uint32_t rate, std::uint64_t now_ns) {
  if (frames == 0 || rate == 0) return std::nullopt;
  AudioPlacement out;
  const std::uint64_t lead_at = now_ns + static_cast<std::uint64_t>(lead_ns_);
  const bool paused = now_ns < last_arrival_ns_ ||
                      now_ns - last_arrival_ns_ > static_cast<std::uint64_t>(kAudioPauseNs);
  std::uint64_t silence_from = 0;
  std::uint64_t gap_frames = 0;
  if (!anchored_ || rate != rate_ || paused) {
    anchor(lead_at, rate, now_ns);
    out.anchored = true;
  } else {
    const std::uint32_t ahead = sequence - next_sequence_;
    if (ahead != 0 && 0u - ahead <= kAudioLateWindow) {
      // Its place has been passed (a late or repeated packet); the stream goes on.
      last_arrival_ns_ = now_ns;
      return std::nullopt;
    }
    silence_from = position_ns();
    if (ahead > kAudioMaxLostPackets) {
      anchor(lead_at, rate, now_ns);
      out.anchored = true;
    } else {
      // Lost packets leave their places empty.
      gap_frames = static_cast<std::uint64_t>(ahead) * frames;
      frames_ += gap_frames;
    }
  }

  if (!out.anchored) {
    const std::uint64_t at = position_ns();
    if (at + static_cast<std::uint64_t>(kAudioLateLimitNs) < now_ns) {
      // Arrivals stalled longer than the allowance: they came lead + late after their plan.
      // Stalls on a busy computer come again, and not always of the same length, so when an
      // allowance can cover this one at all the timeline runs twice as far ahead from now on.
      // It starts anew with this packet; the packets held back by the stall follow at once, so
      // it is placed the new allowance minus the stall ahead (at least kAudioLeadNs). A packet
      // that is only a little late keeps its place; OBS waits for it, or moves the source's
      // sound a little later itself when it has mixed that place already.
      const std::uint64_t late_ns = std::min<std::uint64_t>(now_ns - at, static_cast<std::uint64_t>(kAudioMaxLeadNs) + 1);
      const std::int64_t stall_ns = lead_ns_ + static_cast<std::int64_t>(late_ns);
      if (stall_ns <= kAudioMaxLeadNs) lead_ns_ = std::max(lead_ns_, std::min(kAudioMaxLeadNs, 2 * stall_ns));
      anchor(now_ns + static_cast<std::uint64_t>(std::max(kAudioLeadNs, lead_ns_ - stall_ns)), rate, now_ns);
      out.anchored = true;
    } else {
      const auto ahead_ns = at > now_ns ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              at - now_ns, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                        : -static_cast<std::int64_t>(now_ns - at);
      window_min_ahead_ns_ = std::min(window_min_ahead_ns_, ahead_ns);
      if (now_ns - window_start_ns_ >= static_cast<std::uint64_t>(kAudioDriftWindowNs)) {
        // Every packet of the last second came this much early: the timeline runs ahead.
        const bool too_far = window_min_ahead_ns_ > lead_ns_ + kAudioDriftLimitNs;
        window_start_ns_ = now_ns;
        window_min_ahead_ns_ = std::numeric_limits<std::int64_t>::max();
        if (too_far) {
          anchor(lead_at, rate, now_ns);
          out.anchored = true;
        }
      }
    }
  }

  // A forward step OBS would pull back is filled with silence; a larger one OBS takes as a
  // jump and leaves empty itself.
  if (!out.anchored && gap_frames > 0 &&
      audio_frames_ns(gap_frames, rate) < static_cast<std::uint64_t>(kAudioDriftLimitNs)) {
    out.silent_frames = static_cast<std::uint32_t>(gap_frames);
    out.silence_ns = silence_from;
  }
  out.timestamp_ns = position_ns();
  frames_ += frames;
  next_sequence_ = sequence + 1;
  last_arrival_ns_ = now_ns;
  return out;
}

AudioTimeline& AudioTimelines::of(const std::string& sender, std::uint16_t channel) {
  auto key = std::make_pair(sender, channel);
  auto found = timelines_.find(key);
  if (found != timelines_.end()) return found->second;
  if (timelines_.size() >= kMaxAudioStreams) {
    auto oldest = std::min_element(timelines_.begin(), timelines_.end(), [](const auto& a, const auto& b) {
      return a.second.last_arrival_ns() < b.second.last_arrival_ns();
    });
    timelines_.erase(oldest);
  }
  return timelines_.emplace(std::move(key), AudioTimeline{}).first->second;
}

}  // namespace kq
