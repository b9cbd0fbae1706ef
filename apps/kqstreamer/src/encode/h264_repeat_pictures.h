// Pictures that repeat the previous one in an H.264 stream, made without the encoder: one P
// slice whose macroblocks are all skipped (zero motion, no residual), which decodes to exactly
// the reference picture. A still screen then costs a few bytes a frame instead of an encode.
//
// It reads the parameter sets the encoder repeats with every IDR access unit and takes every
// access unit the encoder gives, in stream order. Each inserted picture is a reference picture
// with the next frame number, so the frame numbers of the encoder's later slices are moved on
// by the number of inserted pictures (rewritten in place) until the next IDR. Only streams it
// can serve this way are accepted: CAVLC, frame pictures, one slice group, one reference frame,
// picture order from the frame number (no B-frames); for any other it says it cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kq/result.h"

namespace kq {

class H264RepeatPictures {
 public:
  // Takes the encoder's next access unit (Annex B) as it goes out, rewriting the frame numbers
  // of its slices when pictures were inserted since the last IDR. An error means the unit could
  // not be read (it may be partly rewritten); repeats are then refused until an IDR reads well.
  Status take(std::vector<std::uint8_t>& access_unit);

  // Whether repeat() can make a picture now; why not otherwise.
  bool ready() const { return why_not().empty(); }
  std::string why_not() const;

  // The access unit that shows the previous picture again.
  Result<std::vector<std::uint8_t>> repeat();

  // The stream-level facts it reads (public for the tests of the parser).
  struct Sps {
    std::uint32_t id = 0;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    std::uint32_t log2_max_frame_num = 4;
    std::uint32_t poc_type = 0;
    std::uint32_t log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false;
    std::uint32_t max_num_ref_frames = 0;
    std::uint32_t width_mbs = 0;
    std::uint32_t height_map_units = 0;
    bool frame_mbs_only = true;
  };
  struct Pps {
    std::uint32_t id = 0;
    std::uint32_t sps_id = 0;
    bool cabac = false;
    bool bottom_field_pic_order_present = false;
    std::uint32_t num_slice_groups = 1;
    std::uint32_t num_ref_idx_l0_default_active = 1;
    bool weighted_pred = false;
    bool deblocking_filter_control_present = false;
    bool redundant_pic_cnt_present = false;
  };

 private:
  Status take_nal_unit(const std::uint8_t* nal, std::size_t size, std::vector<std::uint8_t>& replacement);
  // Reads a slice NAL unit (header byte first); `replacement` receives the rewritten unit when
  // its frame number moves.
  Status take_slice(const std::uint8_t* nal, std::size_t size, bool idr,
                    std::vector<std::uint8_t>& replacement);
  std::string stream_refusal() const;

  bool have_sps_ = false;
  bool have_pps_ = false;
  Sps sps_;
  Pps pps_;
  bool broken_ = true;           // nothing read yet, or the last unit could not be read
  bool have_picture_ = false;    // a reference picture since the parameter sets
  std::uint32_t frame_num_ = 0;  // of the last reference picture, as sent
  std::uint32_t shift_ = 0;      // pictures inserted since the last IDR, mod MaxFrameNum
  std::uint8_t p_ref_idc_ = 2;   // nal_ref_idc of the encoder's P slices
};

}  // namespace kq
