// The choices a decode worker makes between senders: which sender's stream gives way when
// frames come from more senders than it decodes at once, which sender the automatic choice
// shows, and how many decoders it makes for senders that have given no picture. Anybody on
// the LAN can send frames; a sender holds its place by where it stands (hub/sender_place.h):
// the user's own senders above those whose frames lately became pictures, those above
// strangers, who compete for what is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hub/sender_place.h"

namespace kq {

using StreamClock = std::chrono::steady_clock;

// What decides a stream's place in a full table.
struct StreamStanding {
  SenderPlace place = SenderPlace::Stranger;
  StreamClock::time_point last_frame;
};

// The stream that gives way to a sender that has none: of the streams standing lowest, and
// never higher than the newcomer, the one idle the longest; none when every stream stands higher
// than the newcomer (its frame is turned away).
inline std::optional<std::size_t> stream_giving_way(std::span<const StreamStanding> streams,
                                                    SenderPlace newcomer) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].place > newcomer) continue;
    if (!chosen || streams[i].place < streams[*chosen].place ||
        (streams[i].place == streams[*chosen].place && streams[i].last_frame < streams[*chosen].last_frame)) {
      chosen = i;
    }
  }
  return chosen;
}

// A picture from `sender` moves the automatic choice to it when nothing is chosen yet, when the
// chosen sender has given no picture for `no_signal_after`, or at once when `sender` is paired
// with this computer and the chosen sender is not: pairing is the user's own choice of sender,
// so a stranger's picture never keeps a paired gaming PC off "Automática". Frames that never
// decode count for nothing: only pictures keep or win the choice.
struct AutomaticStanding {
  bool is_sender = false;  // the chosen sender is the picture's sender
  std::optional<StreamClock::time_point> last_picture;  // the chosen sender's; none: it gave none
  bool paired = false;  // the chosen sender is paired
};
inline bool automatic_moves_to_picture(const AutomaticStanding& chosen, bool sender_paired, StreamClock::time_point now,
                                       StreamClock::duration no_signal_after) {
  if (chosen.is_sender) return false;
  if (sender_paired && !chosen.paired) return true;
  return !chosen.last_picture || now - *chosen.last_picture > no_signal_after;
}

// Decoders made for the streams of strangers (senders whose frames have given no picture and
// that are neither named, paired nor authenticated): none while another stream of the worker
// delivers pictures, and at most kPerSecond a second in all otherwise. Making a decoder is
// costly (tens of milliseconds on a busy machine, while FFmpeg tries its decoders and starts its
// slice threads), and a stranger can flag every junk frame as a key frame from ever-new
// addresses; the worker's time belongs to the sender whose pictures are shown, and a stranger
// waiting meanwhile holds no source's picture (a source that names a sender, or pairing, makes
// it chosen).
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
