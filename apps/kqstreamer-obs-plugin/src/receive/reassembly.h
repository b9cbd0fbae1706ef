// Reassembly of frames that a sender cut into "KQV1" UDP fragments. Frames are delivered as
// soon as their last fragment arrives, in completion order and never older than the last one
// delivered. A frame that is not complete within 120 ms of its first fragment is dropped, and a
// key frame is wanted from then on until one is delivered.
//
// The sender is a LAN peer and treated as hostile: a fragment is accepted only with a chunk
// of at most 1350 bytes filling the datagram exactly and a fragment count that a 16 MiB frame
// can need; memory grows only with fragment bytes that arrived; at most 32 partial frames and
// 32 MiB of chunks are held (the oldest frame gives way, which also makes a key frame wanted);
// a frame above 16 MiB is never assembled. Each sender has a reassembler of its own (a few
// senders at once, with half those bytes each), so that two senders' frame numbers never meet;
// only a datagram that is a valid fragment gets its sender one, and the reassembler of a sender
// never gives way to one standing lower (hub/sender_place.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/frame_queue.h"
#include "hub/sender_place.h"

namespace kq {

using ReassemblyClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxPartialFrames = 32;
inline constexpr std::size_t kMaxPartialBytes = 32u << 20;
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;
inline constexpr std::uint16_t kMaxFragmentCount = 12428;  // ceil(16 MiB / 1350)
inline constexpr std::chrono::milliseconds kFragmentExpiry{120};
inline constexpr std::chrono::seconds kReassemblyIdleReset{1};

struct PartialFrame {
  std::map<std::uint16_t, std::vector<std::uint8_t>> chunks;  // by fragment index
  std::uint16_t slot_count = 0;
  std::size_t bytes = 0;
  ReassemblyClock::time_point first_seen;
  std::uint64_t sequence = 0;  // creation order, for eviction of the oldest
  std::uint64_t timestamp_us = 0;
  std::uint32_t frame_no = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;
  std::uint8_t flags = 0;
};

struct FragmentReassembler {
  std::size_t max_partial_bytes = kMaxPartialBytes;
  bool has_last = false;
  std::uint32_t last_frame_no = 0;
  ReassemblyClock::time_point last_activity;
  std::unordered_map<std::uint32_t, PartialFrame> partial;
  std::size_t partial_bytes = 0;
  std::uint64_t next_sequence = 0;
  bool need_key_frame = false;
};

FragmentReassembler new_reassembler(ReassemblyClock::time_point now = ReassemblyClock::now());

// The datagram is a fragment the reassembler accepts (magic, codec, sizes, index and count).
bool acceptable_fragment(std::span<const std::uint8_t> datagram);

// One datagram; a complete frame (without its sender) or nothing.
std::optional<ReceivedFrame> reassemble_fragment(FragmentReassembler& r,
                                                 std::span<const std::uint8_t> datagram,
                                                 ReassemblyClock::time_point now);
inline std::optional<ReceivedFrame> reassemble_fragment(FragmentReassembler& r,
                                                        std::span<const std::uint8_t> datagram) {
  return reassemble_fragment(r, datagram, ReassemblyClock::now());
}

inline constexpr std::size_t kMaxReassemblySenders = 4;
inline constexpr std::size_t kSenderPartialBytes = kMaxPartialBytes / 2;  // still fits a 16 MiB frame

// The reassemblers of the senders heard from. At the limit, one gives way as
// stream_giving_way says (decode/stream_choice.h); a sender finding none that may go is turned
// away (nullptr). Without `place_of` every sender is a stranger.
class SenderReassemblers {
 public:
  using PlaceOf = std::function<SenderPlace(const std::string& sender)>;
  FragmentReassembler* of(const std::string& sender, ReassemblyClock::time_point now,
                          const PlaceOf& place_of = {});
  std::size_t size() const { return senders_.size(); }

 private:
  struct Entry {
    std::string sender;
    FragmentReassembler reassembler;
  };
  std::vector<Entry> senders_;
};

}  // namespace kq
