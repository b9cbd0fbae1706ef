/*
 * Turns validated fragments into whole frames. A fragment passes acceptance, an idle or restart
 * reset, a check against the last delivered frame number and an expiry sweep, and is then stored
 * by index until every slot of its frame is filled. The chunks are then joined in index order. Any
 * frame lost to expiry or memory limits sets need_key_frame, which only the delivery of a key
 * frame clears. SenderReassemblers keeps one reassembler per sender address, up to
 * kMaxReassemblySenders.
 */
#include "receive/reassembly.h"

#include <algorithm>

#include "decode/stream_choice.h"
#include "kq/proto/media.h"

namespace kq {

namespace {

// Leaves need_key_frame and next_sequence alone, so a pending key-frame wish survives a reset.
void reset(FragmentReassembler& r) {
  r.has_last = false;
  r.partial.clear();
  r.partial_bytes = 0;
}

// Keeps partial_bytes equal to the sum of the held frames' bytes; every removal goes through here.
void erase_partial(FragmentReassembler& r,
                   std::unordered_map<std::uint32_t, PartialFrame>::iterator it) {
  r.partial_bytes -= it->second.bytes;
  r.partial.erase(it);
}

// Drops the frame held longest; a frame lost this way needs a key frame to heal.
void evict_oldest(FragmentReassembler& r) {
  auto oldest = r.partial.end();
  for (auto it = r.partial.begin(); it != r.partial.end(); ++it) {
    // The smallest creation sequence is the oldest frame; the scan covers at most
    // kMaxPartialFrames entries.
    if (oldest == r.partial.end() || it->second.sequence < oldest->second.sequence) oldest = it;
  }
  if (oldest == r.partial.end()) return;
  erase_partial(r, oldest);
  r.need_key_frame = true;
}

void delivered(FragmentReassembler& r, std::uint32_t frame_no, std::uint8_t flags) {
  r.has_last = true;
  r.last_frame_no = frame_no;
  // A non-key frame leaves an earlier wish for a key frame in place.
  if ((flags & kFrameKey) != 0) r.need_key_frame = false;
}

}  // namespace

FragmentReassembler new_reassembler(ReassemblyClock::time_point now) {
  FragmentReassembler r;
  r.last_activity = now;
  return r;
}

bool acceptable_fragment(std::span<const std::uint8_t> datagram) {
  const auto header = decode_video_fragment_header(datagram);
  if (!header || header->magic != kMagicFragment) return false;
  // Wire codecs 1 to 3 are stored as 0 to 2.
  if (header->codec < 1 || header->codec > 3) return false;
  if (header->chunk_len > kFragmentChunkMax) return false;
  // An exact size match rejects trailing bytes as well as short chunks.
  if (datagram.size() != kFragmentHeaderSize + header->chunk_len) return false;
  if (header->count == 0 || header->count > kMaxFragmentCount) return false;
  return header->index < header->count;
}

std::optional<ReceivedFrame> reassemble_fragment(FragmentReassembler& r,
                                                 std::span<const std::uint8_t> datagram,
                                                 ReassemblyClock::time_point now) {
  // 1. Acceptance.
  if (!acceptable_fragment(datagram)) return std::nullopt;
  // Acceptance above guarantees the header decodes, so it is dereferenced without a check.
  const auto header = decode_video_fragment_header(datagram);
  const auto chunk = datagram.subspan(kFragmentHeaderSize, header->chunk_len);

  // 2. Idle reset.
  if (now - r.last_activity > kReassemblyIdleReset) reset(r);

  // 3. Ordering against the last delivered frame.
  if (r.has_last) {
    // A frame number below 6 after one of at least 16 is taken as a restarted sender rather than a
    // stale frame.
    if (header->frame_no < 6 && r.last_frame_no >= 16) {
      reset(r);  // the sender started again
    } else {
      // Unsigned wrap-around ordering: with last 100, frame 102 gives d = 2 and is kept, while
      // frame 99 gives 0xFFFFFFFF, above half the range, and is rejected like a repeat.
      const std::uint32_t d = header->frame_no - r.last_frame_no;
      if (d == 0 || d > 0x80000000u) return std::nullopt;
    }
  }

  // 4.
  r.last_activity = now;

  // 5. Expiry sweep (at most kMaxPartialFrames entries).
  bool expired = false;
  for (auto it = r.partial.begin(); it != r.partial.end();) {
    // Age counts from the frame's first fragment, not its latest one.
    if (now - it->second.first_seen >= kFragmentExpiry) {
      auto gone = it++;
      erase_partial(r, gone);
      expired = true;
    } else {
      ++it;
    }
  }
  if (expired) r.need_key_frame = true;

  // 6. A frame of one fragment.
  if (header->count == 1) {
    // A one-fragment frame replaces any stray partial frame with the same number.
    if (auto it = r.partial.find(header->frame_no); it != r.partial.end()) erase_partial(r, it);
    delivered(r, header->frame_no, header->flags);
    ReceivedFrame frame;
    frame.payload.assign(chunk.begin(), chunk.end());
    frame.timestamp_us = header->timestamp_us;
    frame.frame_no = header->frame_no;
    frame.width = header->width;
    frame.height = header->height;
    frame.codec = static_cast<std::uint8_t>(header->codec - 1);
    frame.flags = header->flags;
    return frame;
  }

  // 7. Find or start the frame.
  auto it = r.partial.find(header->frame_no);
  if (it == r.partial.end()) {
    while (r.partial.size() >= kMaxPartialFrames) evict_oldest(r);
    PartialFrame entry;
    entry.slot_count = header->count;
    entry.first_seen = now;
    entry.sequence = r.next_sequence++;
    entry.timestamp_us = header->timestamp_us;
    entry.frame_no = header->frame_no;
    entry.width = header->width;
    entry.height = header->height;
    entry.codec = static_cast<std::uint8_t>(header->codec - 1);
    entry.flags = header->flags;
    it = r.partial.emplace(header->frame_no, std::move(entry)).first;
  }

  // 8. Store the chunk once.
  PartialFrame& entry = it->second;
  // Indices are checked against the count from the frame's first fragment, so a later fragment
  // claiming a larger count cannot overflow it; duplicates are ignored.
  if (header->index >= entry.slot_count || entry.chunks.count(header->index) != 0) {
    return std::nullopt;
  }
  if (entry.bytes + chunk.size() > kMaxFrameBytes) {
    // No frame above 16 MiB is ever assembled.
    erase_partial(r, it);
    r.need_key_frame = true;
    return std::nullopt;
  }
  // Room for the chunk: older frames give way first, then this one.
  while (r.partial_bytes + chunk.size() > r.max_partial_bytes && r.partial.size() > 1) {
    const std::uint64_t keep = entry.sequence;
    auto oldest = std::min_element(r.partial.begin(), r.partial.end(), [](const auto& a, const auto& b) {
      return a.second.sequence < b.second.sequence;
    });
    if (oldest->second.sequence == keep) break;
    erase_partial(r, oldest);
    r.need_key_frame = true;
  }
  // When older frames alone cannot make room, this frame is dropped too.
  if (r.partial_bytes + chunk.size() > r.max_partial_bytes) {
    erase_partial(r, it);
    r.need_key_frame = true;
    return std::nullopt;
  }
  entry.chunks.emplace(header->index, std::vector<std::uint8_t>(chunk.begin(), chunk.end()));
  entry.bytes += chunk.size();
  r.partial_bytes += chunk.size();

  // 9. Complete?
  if (entry.chunks.size() != entry.slot_count) return std::nullopt;
  ReceivedFrame frame;
  frame.payload.reserve(entry.bytes);
  for (const auto& [index, bytes] : entry.chunks) {
    frame.payload.insert(frame.payload.end(), bytes.begin(), bytes.end());
  }
  frame.timestamp_us = entry.timestamp_us;
  frame.frame_no = entry.frame_no;
  frame.width = entry.width;
  frame.height = entry.height;
  frame.codec = entry.codec;
  frame.flags = entry.flags;
  // The entry reference becomes invalid here, so every field was copied out first.
  erase_partial(r, it);
  delivered(r, frame.frame_no, frame.flags);
  return frame;
}

FragmentReassembler* SenderReassemblers::of(const std::string& sender, ReassemblyClock::time_point now,
                                            const PlaceOf& place_of) {
  for (Entry& entry : senders_) {
    if (entry.sender == sender) return &entry.reassembler;
  }
  if (senders_.size() >= kMaxReassemblySenders) {
    const auto place = [&](const std::string& s) { return place_of ? place_of(s) : SenderPlace::Stranger; };
    std::vector<StreamStanding> standings;
    // Standings follow the order of senders_, so the index returned matches the entry erased.
    for (const Entry& entry : senders_) standings.push_back({place(entry.sender), entry.reassembler.last_activity});
    const auto gives_way = stream_giving_way(standings, place(sender));
    if (!gives_way) return nullptr;
    senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(*gives_way));
  }
  Entry entry{sender, new_reassembler(now)};
  // Each sender gets half the byte cap, which still fits one 16 MiB frame.
  entry.reassembler.max_partial_bytes = kSenderPartialBytes;
  senders_.push_back(std::move(entry));
  // The pointer stays valid only until a later call adds or erases a sender.
  return &senders_.back().reassembler;
}

}  // namespace kq
