// Timestamps for channel audio on OBS's clock, one continuous timeline per sender and channel.
//
// A sender's packets leave it every 10 ms but arrive with jitter. Stamping each packet with the
// time it arrives turns that jitter into timestamp jitter, and OBS answers timestamps that jump
// back and forth with gaps and with more audio buffering for the whole mix. So only a stream's
// first packet is anchored to OBS's clock; every following packet starts where the one before
// ended (its own frame count at its own rate), and a lost packet, known by the sender's
// sequence number, leaves its place empty.
//
// How the audio is buffered: OBS keeps no per-source buffer setting for an audio source like
// this one (the unbuffered and decoupled modes are for sources with asynchronous video), and
// its global audio buffering grows whenever a source hands it audio for a time already mixed,
// delaying every source. So the timeline carries its own jitter allowance: it runs
// kAudioLeadNs (or more, below) ahead of arrival, the packets wait in the source's own queue
// inside OBS until their time comes, and a packet that arrives up to that much late still
// arrives before OBS mixes its place. Only this source is delayed, and OBS's buffering stays
// at its minimum.
//
// The allowance is not fixed. On a busy computer (a game beside OBS and the sender) the sender's
// capture and the sound server are not always scheduled in time: the sound then stalls for
// 60 to 150 ms and the packets held back arrive together. A packet that comes more than
// kAudioLateLimitNs after its place has passed costs a gap whatever the timeline does, so the
// timeline starts anew and from then on runs twice as far ahead as that stall (at most
// kAudioMaxLeadNs): the next stall of that length, or somewhat longer, is absorbed without a
// gap. A stall longer than kAudioMaxLeadNs (a sender frozen for a moment) is a gap no
// allowance could cover, and it leaves the allowance as it was. A timeline keeps what it has
// learnt for as long as it exists, pauses included: the same sender has the same computer.
//
// OBS itself pulls a timestamp within 70 ms of where the previous packet ended back onto that
// end, so a timeline never corrects itself by a smaller step: it re-anchors only when a packet
// comes too late for its place (above), when it runs more than kAudioDriftLimitNs further
// ahead than its allowance for a whole second of arrivals, after a pause, or when the
// sender's sequence jumps. The empty place of a lost packet shorter than that is filled with
// silence, which OBS does take as it stands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kq {

// The allowance a stream starts with, and the least a timeline that starts anew runs ahead.
// It covers the stalls a busy sender has on most minutes (up to about 100 ms with twice as
// many busy processes as cores), and it is about as long as the sender's picture takes to
// reach OBS, so the sound does not run ahead of its picture.
inline constexpr std::int64_t kAudioLeadNs = 100'000'000;
// The largest allowance a timeline learns from its stalls.
inline constexpr std::int64_t kAudioMaxLeadNs = 200'000'000;
// A packet whose place passed longer ago than this comes too late for it.
inline constexpr std::int64_t kAudioLateLimitNs = 20'000'000;
inline constexpr std::int64_t kAudioDriftLimitNs = 70'000'000;
// How long arrivals are watched before a timeline running too far ahead is pulled back.
inline constexpr std::int64_t kAudioDriftWindowNs = 1'000'000'000;
// No packet for this long: the stream starts anew.
inline constexpr std::int64_t kAudioPauseNs = 1'000'000'000;
// A sequence number further ahead than this is a jump (the sender started again), not loss.
inline constexpr std::uint32_t kAudioMaxLostPackets = 100;
// A sequence number at most this far behind the expected one is a late or repeated packet.
inline constexpr std::uint32_t kAudioLateWindow = 64;

// Where one packet goes on OBS's clock.
struct AudioPlacement {
  std::uint64_t timestamp_ns = 0;  // the packet's first frame
  // Frames of silence that go right before the packet (the places of lost packets, when
  // shorter than OBS would take as a jump), starting at silence_ns.
  std::uint32_t silent_frames = 0;
  std::uint64_t silence_ns = 0;
  bool anchored = false;  // the timeline started anew with this packet
};

// Nanoseconds that `frames` last at `rate`, without overflow for any frame count.
std::uint64_t audio_frames_ns(std::uint64_t frames, std::uint32_t rate);

class AudioTimeline {
 public:
  // The place of a packet of `frames` frames at `rate` with the sender's `sequence` number,
  // arriving at `now_ns` on OBS's clock; nothing for an empty packet or one whose place has
  // passed (late or repeated).
  std::optional<AudioPlacement> place(std::uint32_t sequence, std::uint32_t frames, std::uint32_t rate,
                                      std::uint64_t now_ns);
  std::uint64_t last_arrival_ns() const { return last_arrival_ns_; }
  // The allowance now: kAudioLeadNs, or more once a stall has taught it.
  std::int64_t lead_ns() const { return lead_ns_; }

 private:
  void anchor(std::uint64_t at_ns, std::uint32_t rate, std::uint64_t now_ns);
  std::uint64_t position_ns() const { return anchor_ns_ + audio_frames_ns(frames_, rate_); }

  bool anchored_ = false;
  std::int64_t lead_ns_ = kAudioLeadNs;
  std::uint64_t anchor_ns_ = 0;
  std::uint64_t frames_ = 0;  // frames since the anchor, empty places included
  std::uint32_t rate_ = 0;
  std::uint32_t next_sequence_ = 0;
  std::uint64_t last_arrival_ns_ = 0;
  std::uint64_t window_start_ns_ = 0;
  std::int64_t window_min_ahead_ns_ = 0;  // least (timestamp - arrival) within the window
};

// The timelines of the streams that reach OBS sources, keyed by sender and channel. Holds at
// most kMaxAudioStreams; a new stream beyond that replaces the one heard from longest ago.
inline constexpr std::size_t kMaxAudioStreams = 32;

class AudioTimelines {
 public:
  AudioTimeline& of(const std::string& sender, std::uint16_t channel);
  std::size_t size() const { return timelines_.size(); }

 private:
  std::map<std::pair<std::string, std::uint16_t>, AudioTimeline> timelines_;
};

}  // namespace kq
