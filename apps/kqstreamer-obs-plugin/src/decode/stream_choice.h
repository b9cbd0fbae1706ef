// The choices a decode worker makes between senders: which sender's stream gives way when
// frames come from more senders than it decodes at once, which sender the automatic choice
// shows, and how many decoders it makes for senders that have given no picture. Anybody on
// the LAN can send frames; a stream that delivers pictures (or whose sender this plug-in
// chose or authenticated with) keeps its place, and strangers compete for what is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kq {

using StreamClock = std::chrono::steady_clock;

// What decides a stream's place in a full table.
struct StreamStanding {
  bool keeps_place = false;  // delivering pictures, or a chosen or authenticated sender
  StreamClock::time_point last_frame;
};

// The stream that gives way to a sender that has none: among those that do not keep their
// place, the one idle the longest; when all keep theirs, none does for a stranger (its frame is
// turned away), and the one idle the longest does for a newcomer that keeps its place itself.
inline std::optional<std::size_t> stream_giving_way(std::span<const StreamStanding> streams,
                                                    bool newcomer_keeps_place) {
  std::optional<std::size_t> chosen;
  for (const bool among_kept : {false, true}) {
    if (among_kept && !newcomer_keeps_place) break;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].keeps_place != among_kept) continue;
      if (!chosen || streams[i].last_frame < streams[*chosen].last_frame) chosen = i;
    }
    if (chosen) break;
  }
  return chosen;
}

// A picture from `sender` moves the automatic choice to it when nothing is chosen yet or the
// chosen sender has given no picture for `no_signal_after`. Frames that never decode count for
// nothing: only pictures keep or win the choice.
inline bool automatic_moves_to_picture(bool chosen_is_sender, std::optional<StreamClock::time_point> chosen_last_picture,
                                       StreamClock::time_point now, StreamClock::duration no_signal_after) {
  if (chosen_is_sender) return false;
  return !chosen_last_picture || now - *chosen_last_picture > no_signal_after;
}

// Decoders made for streams that have given no picture and whose sender is neither chosen
// nor authenticated: none while another stream of the worker delivers pictures, and at most
// kPerSecond a second in all otherwise. Making a decoder is costly (tens of milliseconds on a
// busy machine, while FFmpeg tries its decoders and starts its slice threads), and a stranger
// can flag every junk frame as a key frame from ever-new addresses; the worker's time belongs to
// the sender whose pictures are shown, and a stranger waiting meanwhile holds no source's
// picture (a source that names a sender makes it chosen).
class StrangerDecoders {
 public:
  static constexpr std::uint32_t kPerSecond = 4;

  // `pictures_shown`: a stream of the worker gave a picture lately.
  bool take(StreamClock::time_point now, bool pictures_shown) {
    if (pictures_shown) return false;
    if (!started_ || now - window_start_ >= std::chrono::seconds(1)) {
      started_ = true;
      window_start_ = now;
      made_ = 0;
    }
    if (made_ >= kPerSecond) return false;
    ++made_;
    return true;
  }

 private:
  bool started_ = false;
  StreamClock::time_point window_start_;
  std::uint32_t made_ = 0;
};

}  // namespace kq
