/*
 * Follows an H.264 stream's parameter sets and reference slices as the encoder produces them, so
 * it can build an all-skip P slice that repeats the last reference picture. take hands each NAL
 * unit of an access unit to take_nal_unit: parameter sets update sps_ and pps_, and slices update
 * frame_num_, shift_ and p_ref_idc_, with their frame_num rewritten whenever shift_ is nonzero.
 * repeat needs why_not to be empty, writes the slice, and then advances frame_num_ and shift_.
 * Calls must keep stream order: a repeat comes after the unit it repeats has been taken, and later
 * encoder units are taken after it.
 */
#include "encode/h264_repeat_pictures.h"

#include <algorithm>
#include <utility>

#include "encode/nal_bits.h"

namespace kq {
namespace {

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

// Largest picture accepted: 16384 pixels a side.
constexpr std::uint32_t kMaxMbsPerSide = 1024;

// Only these profile_idc values carry the chroma format, bit depth and scaling-matrix fields in
// the SPS; for other profiles those fields are absent and the Sps default chroma_format_idc of 1
// stands.
bool has_chroma_fields(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Reading stops at frame_mbs_only_flag, because nothing after it (cropping, VUI) is used here; the
// reader's ok() is checked once, near the end.
Result<H264RepeatPictures::Sps> read_sps(const std::vector<std::uint8_t>& rbsp) {
  NalBitReader r(rbsp);
  H264RepeatPictures::Sps sps;
  const std::uint32_t profile_idc = r.u(8);
  r.u(16);  // constraint flags, level_idc
  sps.id = r.ue();
  if (sps.id > 31) return make_error("H.264 SPS", "seq_parameter_set_id out of range");
  if (has_chroma_fields(profile_idc)) {
    sps.chroma_format_idc = r.ue();
    if (sps.chroma_format_idc > 3) return make_error("H.264 SPS", "chroma_format_idc out of range");
    if (sps.chroma_format_idc == 3) sps.separate_colour_plane = r.flag();
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.u(1);   // qpprime_y_zero_transform_bypass_flag
    if (r.flag()) {  // seq_scaling_matrix_present_flag
      // Lists 0 to 5 hold 16 entries and the rest hold 64; 4:4:4 streams carry 12 lists instead of
      // 8.
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.ok(); ++i) {
        if (!r.flag()) continue;
        const int size = i < 6 ? 16 : 64;
        // The lists are only parsed to skip them: once next becomes 0, no further deltas are read
        // for that list.
        int last = 8, next = 8;
        for (int j = 0; j < size && r.ok(); ++j) {
          if (next != 0) {
            const std::int32_t delta = r.se();
            if (delta < -128 || delta > 127) return make_error("H.264 SPS", "bad scaling list");
            next = (last + delta + 256) % 256;
          }
          last = next == 0 ? last : next;
        }
      }
    }
  }
  const std::uint32_t log2_max_frame_num_minus4 = r.ue();
  // This keeps log2_max_frame_num within 4..16, so 1u << it is at most 65536 and frame_num fits
  // the bit widths read and written below.
  if (log2_max_frame_num_minus4 > 12) return make_error("H.264 SPS", "log2_max_frame_num out of range");
  sps.log2_max_frame_num = log2_max_frame_num_minus4 + 4;
  sps.poc_type = r.ue();
  if (sps.poc_type == 0) {
    const std::uint32_t lsb_minus4 = r.ue();
    if (lsb_minus4 > 12) return make_error("H.264 SPS", "log2_max_pic_order_cnt_lsb out of range");
    sps.log2_max_poc_lsb = lsb_minus4 + 4;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = r.flag();
    r.se();  // offset_for_non_ref_pic
    r.se();  // offset_for_top_to_bottom_field
    const std::uint32_t cycle = r.ue();
    // Capping the cycle at 255 bounds the loop of skipped offsets.
    if (cycle > 255) return make_error("H.264 SPS", "pic order count cycle too long");
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  } else if (sps.poc_type != 2) {
    return make_error("H.264 SPS", "pic_order_cnt_type out of range");
  }
  sps.max_num_ref_frames = r.ue();
  r.u(1);  // gaps_in_frame_num_value_allowed_flag
  sps.width_mbs = r.ue() + 1;
  sps.height_map_units = r.ue() + 1;
  sps.frame_mbs_only = r.flag();
  if (!r.ok()) return make_error("H.264 SPS", "truncated");
  // With both sides capped at 1024, the mb_skip_run written by repeat is at most 1024 * 1024.
  if (sps.width_mbs > kMaxMbsPerSide || sps.height_map_units > kMaxMbsPerSide) {
    return make_error("H.264 SPS", "picture size out of range");
  }
  return sps;
}

Result<H264RepeatPictures::Pps> read_pps(const std::vector<std::uint8_t>& rbsp) {
  NalBitReader r(rbsp);
  H264RepeatPictures::Pps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  if (pps.id > 255 || pps.sps_id > 31) return make_error("H.264 PPS", "parameter set id out of range");
  pps.cabac = r.flag();
  pps.bottom_field_pic_order_present = r.flag();
  pps.num_slice_groups = r.ue() + 1;
  // The slice group map is not read: streams with several slice groups are refused, and
  // nothing after it is needed then.
  if (pps.num_slice_groups == 1) {
    pps.num_ref_idx_l0_default_active = r.ue() + 1;
    r.ue();  // num_ref_idx_l1_default_active_minus1
    pps.weighted_pred = r.flag();
    r.u(2);  // weighted_bipred_idc
    r.se();  // pic_init_qp_minus26
    r.se();  // pic_init_qs_minus26
    r.se();  // chroma_qp_index_offset
    pps.deblocking_filter_control_present = r.flag();
    r.u(1);  // constrained_intra_pred_flag
    pps.redundant_pic_cnt_present = r.flag();
  }
  if (!r.ok()) return make_error("H.264 PPS", "truncated");
  return pps;
}

}  // namespace

// The first failing condition is reported. Each one is something repeat relies on: it writes a
// CAVLC mb_skip_run, no field or colour-plane syntax, exactly one reference, and no picture-order
// fields.
std::string H264RepeatPictures::stream_refusal() const {
  if (!have_sps_ || !have_pps_) return "no parameter sets yet";
  if (pps_.sps_id != sps_.id) return "the picture parameter set names another sequence set";
  if (pps_.cabac) return "CABAC stream";
  if (pps_.num_slice_groups != 1) return "several slice groups";
  if (!sps_.frame_mbs_only) return "field or MBAFF coding";
  if (sps_.separate_colour_plane) return "separate colour planes";
  if (sps_.max_num_ref_frames != 1) return "more than one reference frame";
  if (sps_.poc_type != 2) return "picture order not taken from the frame number";
  return {};
}

// broken_ starts true, so a new instance stays not ready until at least one access unit has been
// taken without error.
std::string H264RepeatPictures::why_not() const {
  if (std::string refusal = stream_refusal(); !refusal.empty()) return refusal;
  if (broken_) return "the last access unit could not be read";
  if (!have_picture_) return "no reference picture yet";
  return {};
}

// broken_ reflects only the latest take, so any access unit that reads cleanly clears an earlier
// failure.
Status H264RepeatPictures::take(std::vector<std::uint8_t>& access_unit) {
  const Status status = rewrite_nal_units(
      access_unit, [this](const std::uint8_t* nal, std::size_t size, std::vector<std::uint8_t>& replacement) {
        return take_nal_unit(nal, size, replacement);
      });
  broken_ = !status.ok();
  return status;
}

Status H264RepeatPictures::take_nal_unit(const std::uint8_t* nal, std::size_t size,
                                         std::vector<std::uint8_t>& replacement) {
  if ((nal[0] & 0x80) != 0) return make_error("H.264 NAL unit", "forbidden bit set");
  const std::uint8_t type = nal[0] & 0x1F;
  if (type == kNalSps) {
    // nal + 1 skips the one-byte NAL header, and emulation-prevention bytes are removed before
    // bits are read.
    auto sps = read_sps(nal_unescape(nal + 1, size - 1));
    if (!sps) return sps.error();
    sps_ = *sps;
    have_sps_ = true;
    // New parameter sets may change the frame_num width or the picture size, so the old reference
    // cannot be repeated until a slice under the new sets arrives; the same holds for a new PPS
    // below.
    have_picture_ = false;
  } else if (type == kNalPps) {
    auto pps = read_pps(nal_unescape(nal + 1, size - 1));
    if (!pps) return pps.error();
    pps_ = *pps;
    have_pps_ = true;
    have_picture_ = false;
  } else if (type == kNalSlice || type == kNalIdrSlice) {
    // Other NAL unit types pass through untouched.
    return take_slice(nal, size, type == kNalIdrSlice, replacement);
  }
  return ok_status();
}

Status H264RepeatPictures::take_slice(const std::uint8_t* nal, std::size_t size, bool idr,
                                      std::vector<std::uint8_t>& replacement) {
  if (!have_sps_ || !have_pps_) return make_error("H.264 slice", "no parameter sets before it");
  const auto ref_idc = static_cast<std::uint8_t>((nal[0] >> 5) & 3);
  // The header up to the frame number fits in a few bytes; the whole payload is read only
  // when the slice is rewritten.
  const std::size_t head = std::min<std::size_t>(size - 1, 64);
  std::vector<std::uint8_t> rbsp = nal_unescape(nal + 1, head);
  NalBitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  const std::uint32_t slice_type = r.ue();
  const std::uint32_t pps_id = r.ue();
  if (sps_.separate_colour_plane) r.u(2);  // colour_plane_id
  // The offset is kept so that set_bits can overwrite frame_num in place at the same width, which
  // leaves every later bit of the slice where it was.
  const std::size_t frame_num_at = r.position();
  const std::uint32_t frame_num = r.u(static_cast<int>(sps_.log2_max_frame_num));
  if (!r.ok() || slice_type > 9) return make_error("H.264 slice", "bad slice header");
  if (pps_id != pps_.id) return make_error("H.264 slice", "unknown picture parameter set");
  if (idr && frame_num != 0) return make_error("H.264 slice", "IDR picture with a frame number");
  const std::uint32_t max_frame_num = 1u << sps_.log2_max_frame_num;

  // Example: with log2_max_frame_num 4 (MaxFrameNum 16) and three pictures inserted, encoder
  // frame_num 14 goes out as (14 + 3) % 16 = 1. The unit is rebuilt only when it must change;
  // otherwise replacement stays empty.
  std::uint32_t sent = frame_num;
  if (idr) {
    // An IDR restarts numbering at 0, which was checked above, so the shift is cleared and the IDR
    // itself needs no rewrite.
    shift_ = 0;
  } else if (shift_ != 0) {
    sent = (frame_num + shift_) % max_frame_num;
    rbsp = nal_unescape(nal + 1, size - 1);
    set_bits(rbsp, frame_num_at, sps_.log2_max_frame_num, sent);
    replacement.reserve(size + 16);
    replacement.push_back(nal[0]);
    nal_escape_into(rbsp, replacement);
  }
  if (ref_idc != 0) {
    // The number as sent is kept, because that is the number the decoder knows, and the next
    // repeat continues from it.
    frame_num_ = sent;
    have_picture_ = true;
    // A slice_type of 0 or 5 is P; its nal_ref_idc is the value the inserted slices reuse. It is
    // never 0 here, so the default of 2 only holds until the first such slice.
    if (!idr && slice_type % 5 == 0) p_ref_idc_ = ref_idc;
  } else {
    // A non-reference picture is not what a repeat would show.
    have_picture_ = false;
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> H264RepeatPictures::repeat() {
  if (std::string reason = why_not(); !reason.empty()) {
    return make_error("H.264 repeat picture", reason);
  }
  const std::uint32_t max_frame_num = 1u << sps_.log2_max_frame_num;
  // Example: with frame_num_ 15 and MaxFrameNum 16, the repeated picture carries 0.
  const std::uint32_t frame_num = (frame_num_ + 1) % max_frame_num;

  NalBitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(5);  // slice_type: P, as every slice of the picture
  w.ue(pps_.id);
  w.u(static_cast<int>(sps_.log2_max_frame_num), frame_num);
  // Picture order type 2: nothing more for the picture order; frame pictures only.
  if (pps_.redundant_pic_cnt_present) w.ue(0);
  w.u(1, 1);  // num_ref_idx_active_override_flag
  w.ue(0);    // num_ref_idx_l0_active_minus1: one reference
  w.u(1, 0);  // ref_pic_list_modification_flag_l0
  // With weighted prediction on, a pred-weight table is required; both denominators are 0 and
  // every flag is clear, so default weights apply.
  if (pps_.weighted_pred) {
    const bool chroma = sps_.chroma_format_idc != 0;
    w.ue(0);  // luma_log2_weight_denom
    if (chroma) w.ue(0);  // chroma_log2_weight_denom
    w.u(1, 0);  // luma_weight_l0_flag: default weight
    if (chroma) w.u(1, 0);  // chroma_weight_l0_flag
  }
  // p_ref_idc_ is nonzero, which makes this a reference slice, so dec_ref_pic_marking must be
  // present.
  w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag: sliding window
  w.se(0);    // slice_qp_delta
  // Deblocking can only be switched off for the slice when the PPS allows it; otherwise the PPS
  // default applies.
  if (pps_.deblocking_filter_control_present) w.ue(1);  // disable_deblocking_filter_idc
  // Example: 1920x1088 is 120 * 68 = 8160 macroblocks, all skipped in a single run with no
  // macroblock data after it.
  w.ue(sps_.width_mbs * sps_.height_map_units);  // mb_skip_run: every macroblock
  const std::vector<std::uint8_t> rbsp = w.finish();

  // A four-byte start code, then a header byte with the forbidden bit clear, p_ref_idc_ in bits 5
  // and 6, and type 1 (non-IDR slice).
  std::vector<std::uint8_t> unit{0, 0, 0, 1, static_cast<std::uint8_t>((p_ref_idc_ << 5) | kNalSlice)};
  nal_escape_into(rbsp, unit);
  // The inserted picture becomes the reference for the next repeat, and the encoder's following
  // slices move one step further. Example: the encoder sent 7, the repeat sends 8, so the
  // encoder's own 8 goes out as 9.
  frame_num_ = frame_num;
  shift_ = (shift_ + 1) % max_frame_num;
  return unit;
}

}  // namespace kq
