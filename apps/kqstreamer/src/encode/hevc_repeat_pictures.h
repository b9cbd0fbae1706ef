// Pictures that repeat the previous one in an HEVC stream, made without the encoder: one P
// slice whose coding units are all skipped with one merge candidate (zero motion from the
// previous picture, no residual), which decodes to exactly that picture. A still screen then
// costs a few dozen bytes a frame instead of an encode.
//
// It reads the parameter sets the encoder repeats with every IDR access unit and takes every
// access unit the encoder gives, in stream order. A repeat goes out with a picture parameter
// set of its own (no wavefront or tiles, deblocking off, no transquant bypass), so its slice
// data is a handful of context-coded flags. Each repeat is a reference picture with the next
// picture order count, so the picture order counts of the encoder's later slices are moved on
// by the number of repeats (rewritten in place) until the next IDR. Only streams it can serve
// this way are accepted: no temporal motion-vector prediction, no long-term references, no
// tiles or dependent slice segments, no weighted prediction, P slices that predict from the
// picture before them alone and keep the pictures before it as a plain run of negative
// picture order differences; for any other it says it cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

class HevcRepeatPictures {
 public:
  // Takes the encoder's next access unit (Annex B) as it goes out, rewriting the picture order
  // counts of its slices when pictures were inserted since the last IDR. An error means the
  // unit could not be read or served (it may be partly rewritten); repeats are then refused
  // until an IDR reads well.
  Status take(std::vector<std::uint8_t>& access_unit);

  // Whether repeat() can make a picture now; why not otherwise.
  bool ready() const { return why_not().empty(); }
  std::string why_not() const;

  // The access unit that shows the previous picture again: its picture parameter set and its
  // slice.
  Result<std::vector<std::uint8_t>> repeat();

  // The stream-level facts it reads (public for the tests of the parser).
  struct Sps {
    std::uint32_t profile_idc = 0;  // general_profile_idc
    std::uint32_t id = 0;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    std::uint32_t width = 0;   // pic_width_in_luma_samples
    std::uint32_t height = 0;  // pic_height_in_luma_samples
    std::uint32_t log2_max_poc_lsb = 4;
    std::uint32_t max_dec_pic_buffering = 1;  // of the highest sub-layer
    std::uint32_t log2_min_cb = 3;
    std::uint32_t log2_ctb = 4;
    bool scaling_list_data = false;
    bool sao = false;
    std::uint32_t num_short_term_rps = 0;
    // The negative picture order differences of each set (each -1, -2, ... when usable), or
    // none read when a set is predicted from another.
    std::vector<std::vector<std::int32_t>> short_term_rps;
    bool predicted_rps = false;
    std::uint32_t positive_rps_pictures = 0;
    bool long_term_refs = false;
    bool temporal_mvp = false;
  };
  struct Pps {
    std::uint32_t id = 0;
    std::uint32_t sps_id = 0;
    bool dependent_slice_segments = false;
    bool output_flag_present = false;
    std::uint32_t num_extra_slice_header_bits = 0;
    bool cabac_init_present = false;
    std::uint32_t num_ref_idx_l0_default_active = 1;
    bool slice_chroma_qp_offsets_present = false;
    bool weighted_pred = false;
    bool weighted_bipred = false;
    bool tiles = false;
    bool entropy_coding_sync = false;
    bool loop_filter_across_slices = false;
    bool deblocking_override_enabled = false;
    bool deblocking_disabled = false;
    bool scaling_list_data = false;
    bool lists_modification_present = false;
    bool slice_header_extension_present = false;
    bool extensions = false;
  };

 private:
  Status take_nal_unit(const std::uint8_t* nal, std::size_t size, std::vector<std::uint8_t>& replacement);
  // Reads a slice segment NAL unit (two header bytes first); `replacement` receives the
  // rewritten unit when its picture order count moves.
  Status take_slice(const std::uint8_t* nal, std::size_t size, std::uint8_t type,
                    std::vector<std::uint8_t>& replacement);
  std::string stream_refusal() const;

  bool have_sps_ = false;
  bool have_pps_ = false;
  Sps sps_;
  Pps pps_;
  bool broken_ = true;           // nothing read yet, or the last unit could not be read
  bool have_picture_ = false;    // a reference picture since the parameter sets
  std::uint32_t poc_lsb_ = 0;    // of the last reference picture, as sent
  std::uint32_t kept_ = 0;       // pictures before it that it keeps for later pictures
  std::uint32_t shift_ = 0;      // pictures inserted since the last IDR, mod MaxPicOrderCntLsb
};

}  // namespace kq
