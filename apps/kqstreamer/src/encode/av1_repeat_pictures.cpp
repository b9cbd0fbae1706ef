/*
 * Parses AV1 temporal units just far enough to know which reference slot holds the last shown
 * frame, and builds a temporal unit that shows that slot again. take walks the OBUs of each unit.
 * A sequence header replaces the stored stream facts. Each frame or frame header OBU goes to
 * take_frame_header, which updates the per-slot showable flags and shown_slot_ from the frame's
 * refresh bits. why_not and repeat read only that state, so units must be fed in stream order,
 * with a sequence header before the first frame header.
 */
#include "encode/av1_repeat_pictures.h"

#include <algorithm>
#include <cstddef>

namespace kq {
namespace {

constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuTemporalDelimiter = 2;
constexpr std::uint8_t kObuFrameHeader = 3;
constexpr std::uint8_t kObuFrame = 6;

// Values of the two-bit frame_type field; 1 (inter) is left unnamed, and take_frame_header treats
// it as neither intra nor switch.
constexpr std::uint32_t kKeyFrame = 0;
constexpr std::uint32_t kIntraOnlyFrame = 2;
constexpr std::uint32_t kSwitchFrame = 3;

// Reads bits most significant first; past the end it reads zeros and remembers the overrun.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Reads n bits as an unsigned number, the first bit highest: over bits 1 0 1, f(3) gives 5. f(0)
  // reads nothing and gives 0.
  std::uint32_t f(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  bool flag() { return bit() != 0; }
  // uvlc(): leading zeros, then that many bits.
  void skip_uvlc() {
    // Example: bits 0 0 1 then 1 0 give zeros = 2 and consume five bits in all. Thirty-two zeros,
    // or running off the end, mark the reader overrun so the caller's ok() check rejects the
    // header.
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros >= 32 || overrun_) {
        overrun_ = true;
        return;
      }
    }
    f(zeros);
  }
  bool ok() const { return !overrun_; }

 private:
  std::uint32_t bit() {
    if (pos_ >= size_ * 8) {
      overrun_ = true;
      return 0;
    }
    // Bit pos_ sits in byte pos_ / 8, counted from its top: pos_ 10 is read from byte 1 with a
    // shift of 7 - 2 = 5.
    const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

// Reads fields in order only as far as order_hint_bits and leaves the rest unread; unwanted fields
// are read only to move the position. Truncation is checked once at the end through ok(), since
// reads past the end give zeros.
Result<Av1RepeatPictures::SequenceHeader> read_sequence_header(const std::uint8_t* data,
                                                               std::size_t size) {
  BitReader r(data, size);
  Av1RepeatPictures::SequenceHeader seq;
  r.f(3);  // seq_profile
  r.f(1);  // still_picture
  seq.reduced_still_picture_header = r.flag();
  if (seq.reduced_still_picture_header) {
    r.f(5);  // seq_level_idx[0]
  } else {
    std::uint32_t buffer_delay_length = 0;
    if (r.flag()) {  // timing_info_present_flag
      r.f(32);       // num_units_in_display_tick
      r.f(32);       // time_scale
      if (r.flag()) r.skip_uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
      seq.decoder_model_info_present = r.flag();
      if (seq.decoder_model_info_present) {
        buffer_delay_length = r.f(5) + 1;
        r.f(32);  // num_units_in_decoding_tick
        r.f(5);   // buffer_removal_time_length_minus_1
        r.f(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initial_display_delay_present = r.flag();
    const std::uint32_t operating_points = r.f(5) + 1;
    // Also stops at the first overrun, so a truncated header does not go on through up to 32
    // operating points.
    for (std::uint32_t i = 0; i < operating_points && r.ok(); ++i) {
      r.f(12);  // operating_point_idc
      // seq_tier is present only for levels above 7.
      if (r.f(5) > 7) r.f(1);  // seq_level_idx, seq_tier
      if (seq.decoder_model_info_present && r.flag()) {
        r.f(static_cast<int>(buffer_delay_length));  // decoder_buffer_delay
        r.f(static_cast<int>(buffer_delay_length));  // encoder_buffer_delay
        r.f(1);                                      // low_delay_mode_flag
      }
      if (initial_display_delay_present && r.flag()) r.f(4);
    }
  }
  const int width_bits = static_cast<int>(r.f(4)) + 1;
  const int height_bits = static_cast<int>(r.f(4)) + 1;
  r.f(width_bits);   // max_frame_width_minus_1
  r.f(height_bits);  // max_frame_height_minus_1
  if (!seq.reduced_still_picture_header) seq.frame_id_numbers_present = r.flag();
  if (seq.frame_id_numbers_present) r.f(7);  // delta and additional frame id lengths
  r.f(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!seq.reduced_still_picture_header) {
    r.f(4);  // interintra compound, masked compound, warped motion, dual filter
    const bool enable_order_hint = r.flag();
    if (enable_order_hint) r.f(2);  // enable_jnt_comp, enable_ref_frame_mvs
    // A set choose flag stores 2, meaning each frame header carries its own bit; otherwise one
    // more bit gives 0 or 1.
    seq.force_screen_content_tools = r.flag() ? 2 : r.f(1);
    if (seq.force_screen_content_tools > 0) {
      // When screen content tools are forced off, force_integer_mv keeps its default of 2.
      seq.force_integer_mv = r.flag() ? 2 : r.f(1);
    }
    // Without order hints order_hint_bits stays 0, so take_frame_header reads no order_hint bits.
    if (enable_order_hint) seq.order_hint_bits = r.f(3) + 1;
  }
  if (!r.ok()) return make_error("AV1 sequence header", "truncated");
  return seq;
}

// leb128(): at most 8 bytes, the value below 2^32.
bool read_leb128(const std::uint8_t* data, std::size_t size, std::size_t& at, std::uint64_t& value) {
  // Seven value bits per byte, lowest group first; the top bit means more bytes follow: 0x96 0x01
  // gives 0x16 + (1 << 7) = 150. Fails when data ends first, when all eight bytes carry the
  // continuation bit, or when the value needs more than 32 bits. at ends past the bytes read.
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= size) return false;
    const std::uint8_t b = data[at++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value <= 0xFFFFFFFFu;
  }
  return false;
}

}  // namespace

// An empty string means frame headers of this stream can be parsed; otherwise it names the first
// refused feature.
std::string Av1RepeatPictures::stream_refusal() const {
  if (!have_sequence_) return "no sequence header yet";
  if (sequence_.reduced_still_picture_header) return "reduced still-picture header";
  if (sequence_.frame_id_numbers_present) return "frame id numbers";
  if (sequence_.decoder_model_info_present) return "decoder model";
  return {};
}

std::string Av1RepeatPictures::why_not() const {
  // Checks go from the stream to the last unit to the slot, so the reason given is the first that
  // blocks a repeat.
  if (std::string refusal = stream_refusal(); !refusal.empty()) return refusal;
  if (broken_) return "the last temporal unit could not be read";
  if (shown_slot_ < 0) return "the last shown frame is in no reference slot";
  if (!showable_[static_cast<std::size_t>(shown_slot_)]) return "the last shown frame is a key frame";
  return {};
}

Status Av1RepeatPictures::take(const std::vector<std::uint8_t>& temporal_unit) {
  const std::uint8_t* data = temporal_unit.data();
  const std::size_t size = temporal_unit.size();
  std::size_t at = 0;
  Status status;
  // Stops at the end of the unit or at the first OBU that fails, including a failing frame header.
  while (at < size && status) {
    const std::uint8_t header = data[at++];
    // Header byte: bit 7 forbidden, bits 6..3 type, bit 2 extension present, bit 1 size field
    // present.
    const auto type = static_cast<std::uint8_t>((header >> 3) & 0x0F);
    if ((header & 0x80) != 0) {
      status = make_error("AV1 OBU", "forbidden bit set");
      break;
    }
    if ((header & 0x04) != 0) ++at;  // obu_extension_header
    // Without a size field the OBU's end cannot be found inside the unit.
    if ((header & 0x02) == 0) {
      status = make_error("AV1 OBU", "no size field");
      break;
    }
    std::uint64_t length = 0;
    // min keeps size - at from wrapping when a skipped extension byte pushed at past the end.
    if (!read_leb128(data, size, at, length) || length > size - std::min(at, size)) {
      status = make_error("AV1 OBU", "size past the end");
      break;
    }
    const std::uint8_t* payload = data + at;
    at += static_cast<std::size_t>(length);
    // Other OBU types, such as tile groups or metadata, are passed over by their length.
    if (type == kObuSequenceHeader) {
      auto sequence = read_sequence_header(payload, static_cast<std::size_t>(length));
      if (!sequence) {
        status = sequence.error();
        break;
      }
      sequence_ = *sequence;
      have_sequence_ = true;
    } else if (type == kObuFrameHeader || type == kObuFrame) {
      status = take_frame_header(payload, static_cast<std::size_t>(length));
    } else if (type == kObuTemporalDelimiter) {
      continue;
    }
  }
  // Reflects only this unit: a good unit clears broken_, and a bad one also drops the shown slot,
  // since the stream position is no longer known.
  broken_ = !status.ok();
  if (broken_) shown_slot_ = -1;
  return status;
}

Status Av1RepeatPictures::take_frame_header(const std::uint8_t* payload, std::size_t size) {
  if (!have_sequence_) return make_error("AV1 frame header", "no sequence header before it");
  if (std::string refusal = stream_refusal(); !refusal.empty()) {
    return make_error("AV1 frame header", refusal);
  }
  BitReader r(payload, size);
  // show_existing_frame only names the slot being shown; slots are not touched here, so only
  // shown_slot_ changes.
  if (r.flag()) {  // show_existing_frame
    shown_slot_ = static_cast<int>(r.f(3));
    if (!r.ok()) return make_error("AV1 frame header", "truncated");
    return ok_status();
  }
  const std::uint32_t frame_type = r.f(2);
  const bool show_frame = r.flag();
  // A shown frame counts as showable unless it is a key frame; a hidden frame carries its own
  // showable_frame bit.
  const bool showable = show_frame ? frame_type != kKeyFrame : r.flag();
  // Switch frames and shown key frames imply error resilience without a bit.
  const bool error_resilient =
      frame_type == kSwitchFrame || (frame_type == kKeyFrame && show_frame) ? true : r.flag();
  r.f(1);  // disable_cdf_update
  const std::uint32_t screen_content_tools =
      sequence_.force_screen_content_tools == 2 ? r.f(1) : sequence_.force_screen_content_tools;
  if (screen_content_tools != 0 && sequence_.force_integer_mv == 2) r.f(1);  // force_integer_mv
  if (frame_type != kSwitchFrame) r.f(1);  // frame_size_override_flag
  r.f(static_cast<int>(sequence_.order_hint_bits));  // order_hint
  const bool intra = frame_type == kKeyFrame || frame_type == kIntraOnlyFrame;
  if (!intra && !error_resilient) r.f(3);  // primary_ref_frame
  // Switch frames and shown key frames refresh all eight slots; others carry an 8-bit mask, bit n
  // for slot n.
  const std::uint32_t refresh =
      frame_type == kSwitchFrame || (frame_type == kKeyFrame && show_frame) ? 0xFFu : r.f(8);
  // Checked before any state changes, so a truncated header leaves the slots and shown_slot_ as
  // they were.
  if (!r.ok()) return make_error("AV1 frame header", "truncated");

  for (std::size_t slot = 0; slot < showable_.size(); ++slot) {
    if ((refresh >> slot) & 1u) showable_[slot] = showable;
  }
  // The shown frame is taken from the lowest refreshed slot: refresh 0x24 gives slot 2. A shown
  // frame that refreshes nothing leaves -1, and repeats are refused.
  if (show_frame) {
    shown_slot_ = -1;
    for (int slot = 0; slot < 8; ++slot) {
      if ((refresh >> slot) & 1u) {
        shown_slot_ = slot;
        break;
      }
    }
  } else if (shown_slot_ >= 0 && ((refresh >> shown_slot_) & 1u)) {
    // A hidden frame took the slot of the last shown one.
    shown_slot_ = -1;
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> Av1RepeatPictures::repeat() {
  // Changes no state, so it can be called any number of times between units.
  if (std::string reason = why_not(); !reason.empty()) {
    return make_error("AV1 repeat picture", reason);
  }
  // A temporal delimiter, then a frame header OBU of one byte: show_existing_frame = 1, the
  // slot in three bits, then the trailing one bit and zeros.
  const auto shown = static_cast<std::uint8_t>(0x80 | (shown_slot_ << 4) | 0x08);
  // 0x12 and 0x1A are the temporal delimiter and frame header types with the size bit set,
  // followed by sizes 0 and 1. For slot 5 the payload is 0x80 | 0x50 | 0x08 = 0xD8.
  return std::vector<std::uint8_t>{
      static_cast<std::uint8_t>(kObuTemporalDelimiter << 3 | 0x02), 0x00,
      static_cast<std::uint8_t>(kObuFrameHeader << 3 | 0x02), 0x01, shown};
}

}  // namespace kq
