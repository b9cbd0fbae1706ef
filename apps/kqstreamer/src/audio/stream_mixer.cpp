#include "audio/stream_mixer.h"

namespace kq {

ClockMixer::ClockMixer(std::size_t channels, std::uint64_t latency_frames)
    : channels_(channels == 0 ? 1 : channels), latency_(latency_frames) {}

void ClockMixer::start(std::uint64_t now) {
  released_ = now > latency_ ? now - latency_ : 0;
  accumulator_.clear();
  cursors_.clear();
}

void ClockMixer::add(int id, const float* data, std::size_t frames, std::uint64_t now) {
  auto found = cursors_.find(id);
  // A new stream starts halfway into the window, so jitter either way is absorbed.
  std::uint64_t cursor = found != cursors_.end() ? found->second : released_ + latency_ / 2;
  if (cursor < released_) cursor = released_;
  const std::uint64_t ahead_limit = (now > released_ ? now : released_) + latency_;
  if (cursor > ahead_limit) cursor = released_ + latency_ / 2;
  const std::size_t offset = static_cast<std::size_t>(cursor - released_) * channels_;
  const std::size_t needed = offset + frames * channels_;
  if (accumulator_.size() < needed) accumulator_.resize(needed, 0.0f);
  if (data != nullptr) {
    for (std::size_t i = 0; i < frames * channels_; ++i) accumulator_[offset + i] += data[i];
  }
  cursors_[id] = cursor + frames;
}

void ClockMixer::remove(int id) { cursors_.erase(id); }

std::size_t ClockMixer::take(std::uint64_t now, std::vector<float>& out) {
  const std::uint64_t until = now > latency_ ? now - latency_ : 0;
  if (until <= released_) return 0;
  const std::size_t frames = static_cast<std::size_t>(until - released_);
  const std::size_t samples = frames * channels_;
  const std::size_t from_acc = accumulator_.size() < samples ? accumulator_.size() : samples;
  out.insert(out.end(), accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(from_acc));
  out.insert(out.end(), samples - from_acc, 0.0f);
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(from_acc));
  released_ = until;
  return frames;
}

}  // namespace kq
