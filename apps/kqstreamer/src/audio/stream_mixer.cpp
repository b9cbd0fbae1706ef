/*
 * Implements ClockMixer by summing every stream's floats into one deque whose first element sits
 * at the hand-out position released_. add writes at a per-stream cursor, and take releases the
 * prefix that all live cursors have passed, then drops it from the deque. start must come first,
 * since it fixes released_ and forgets all cursors and pending samples.
 */
#include "audio/stream_mixer.h"

#include <algorithm>

namespace kq {

// A channel count of 0 becomes 1, so each frame still has at least one float.
ClockMixer::ClockMixer(std::size_t channels, std::uint64_t longest_wait_frames)
    : channels_(channels == 0 ? 1 : channels), wait_(longest_wait_frames) {}

void ClockMixer::start(std::uint64_t now) {
  released_ = now;
  accumulator_.clear();
  cursors_.clear();
}

void ClockMixer::add(int id, const float* data, std::size_t frames, std::uint64_t now) {
  auto found = cursors_.find(id);
  std::uint64_t cursor = found != cursors_.end() ? found->second.position : released_;
  if (cursor < released_) cursor = released_;                      // fell behind
  // Example: released_ 1000, now 1200, wait 480: a cursor above 1680 is moved back to 1000.
  if (cursor > std::max(now, released_) + wait_) cursor = released_;  // ran far ahead
  // Offset in floats; the cursor is at least released_ here, so the subtraction cannot wrap.
  const std::size_t offset = static_cast<std::size_t>(cursor - released_) * channels_;
  const std::size_t needed = offset + frames * channels_;
  if (accumulator_.size() < needed) accumulator_.resize(needed, 0.0f);
  if (data != nullptr) {
    for (std::size_t i = 0; i < frames * channels_; ++i) accumulator_[offset + i] += data[i];
  }
  // The delivery time lets take treat the stream as stalled once now passes it by more than wait_.
  cursors_[id] = Cursor{cursor + frames, now};
}

void ClockMixer::remove(int id) { cursors_.erase(id); }

std::size_t ClockMixer::take(std::uint64_t now, std::vector<float>& out) {
  // This is used only when no stream is live: silence is handed out up to wait_ frames behind the
  // clock.
  std::uint64_t until = now > wait_ ? now - wait_ : 0;
  bool live = false;
  std::uint64_t slowest = UINT64_MAX;
  for (const auto& [id, cursor] : cursors_) {
    // The min keeps the difference at 0 when last_add is ahead of now.
    if (now - std::min(now, cursor.last_add) > wait_) continue;  // stalled
    live = true;
    slowest = std::min(slowest, cursor.position);
  }
  if (live) until = slowest;
  if (until <= released_) return 0;
  const std::size_t frames = static_cast<std::size_t>(until - released_);
  const std::size_t samples = frames * channels_;
  const std::size_t from_acc = std::min(accumulator_.size(), samples);
  out.insert(out.end(), accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(from_acc));
  // Frames past the end of the accumulator come out as zeros.
  out.insert(out.end(), samples - from_acc, 0.0f);
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(from_acc));
  released_ = until;
  return frames;
}

}  // namespace kq
