// Which sender an audio source left on "Automática" plays. Each sender's channel is a timeline
// of its own, so an automatic source plays one sender's channel at a time: the sender the
// automatic video shows, while it sends that channel; otherwise the sender it already plays,
// until that one has sent nothing of the channel for as long as the automatic video waits;
// then the first sender heard after that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kq {

class AutomaticAudioChoice {
 public:
  // Notes a packet of `channel` from `sender` that arrived at `now_ns`.
  void heard(const std::string& sender, std::uint16_t channel, std::uint64_t now_ns);

  // Notes the packet as heard() does and tells whether the automatic sources of the channel play
  // it. `video_sender` is the sender the automatic video shows (empty when none).
  bool plays(const std::string& sender, std::uint16_t channel, const std::string& video_sender,
             std::uint64_t now_ns);

  std::size_t size() const { return streams_.size(); }

 private:
  struct Stream {
    std::string sender;
    std::uint16_t channel = 0;
    std::uint64_t last_ns = 0;
    bool chosen = false;  // the automatic sources of the channel play this one
  };
  Stream& note(const std::string& sender, std::uint16_t channel, std::uint64_t now_ns);
  Stream* find(const std::string& sender, std::uint16_t channel);
  Stream* chosen(std::uint16_t channel);

  std::vector<Stream> streams_;  // at most kMaxAudioStreams; the one heard from longest ago gives way
};

}  // namespace kq
