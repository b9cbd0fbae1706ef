#include "audio/audio_choice.h"

#include <algorithm>
#include <chrono>

#include "audio/audio_timeline.h"
#include "decode/decode_worker.h"

namespace kq {

namespace {

constexpr std::uint64_t kHoldNs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kNoSignalAfter).count());

}  // namespace

void AutomaticAudioChoice::heard(const std::string& sender, std::uint16_t channel, std::uint64_t now_ns) {
  (void)note(sender, channel, now_ns);
}

bool AutomaticAudioChoice::plays(const std::string& sender, std::uint16_t channel,
                                 const std::string& video_sender, std::uint64_t now_ns) {
  Stream& arrived = note(sender, channel, now_ns);
  const auto sending = [now_ns](const Stream* stream) {
    return stream != nullptr && (now_ns < stream->last_ns || now_ns - stream->last_ns <= kHoldNs);
  };
  Stream* current = chosen(channel);
  Stream* next = current;
  if (Stream* video = video_sender.empty() ? nullptr : find(video_sender, channel); sending(video)) {
    next = video;
  } else if (!sending(current)) {
    next = &arrived;
  }
  if (next != current) {
    if (current != nullptr) current->chosen = false;
    next->chosen = true;
  }
  return next == &arrived;
}

AutomaticAudioChoice::Stream& AutomaticAudioChoice::note(const std::string& sender, std::uint16_t channel,
                                                         std::uint64_t now_ns) {
  Stream* stream = find(sender, channel);
  if (stream == nullptr) {
    if (streams_.size() >= kMaxAudioStreams) {
      streams_.erase(std::min_element(streams_.begin(), streams_.end(),
                                      [](const Stream& a, const Stream& b) { return a.last_ns < b.last_ns; }));
    }
    streams_.push_back(Stream{sender, channel, now_ns, false});
    stream = &streams_.back();
  }
  stream->last_ns = now_ns;
  return *stream;
}

AutomaticAudioChoice::Stream* AutomaticAudioChoice::find(const std::string& sender, std::uint16_t channel) {
  for (Stream& stream : streams_) {
    if (stream.channel == channel && stream.sender == sender) return &stream;
  }
  return nullptr;
}

AutomaticAudioChoice::Stream* AutomaticAudioChoice::chosen(std::uint16_t channel) {
  for (Stream& stream : streams_) {
    if (stream.channel == channel && stream.chosen) return &stream;
  }
  return nullptr;
}

}  // namespace kq
