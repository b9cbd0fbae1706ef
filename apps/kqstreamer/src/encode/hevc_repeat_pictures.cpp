#include "encode/hevc_repeat_pictures.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "encode/nal_bits.h"

namespace kq {
namespace {

constexpr std::uint8_t kNalTrailN = 0;
constexpr std::uint8_t kNalTrailR = 1;
constexpr std::uint8_t kNalIdrWRadl = 19;
constexpr std::uint8_t kNalIdrNLp = 20;
constexpr std::uint8_t kNalVps = 32;
constexpr std::uint8_t kNalSps = 33;
constexpr std::uint8_t kNalPps = 34;

constexpr std::uint32_t kSliceP = 1;
constexpr std::uint32_t kSliceI = 2;

// Largest picture accepted: 8192 luma samples a side (the largest HEVC level).
constexpr std::uint32_t kMaxSide = 8192;
// Pictures in a short-term reference picture set (each sign), as the format allows.
constexpr std::uint32_t kMaxRpsPictures = 16;
// A slice header is read from at most this many bytes: entry points of 512 rows at 32 bits
// and a header extension of 256 bytes fit with room to spare.
constexpr std::size_t kMaxSliceHeaderBytes = 4096;

using Sps = HevcRepeatPictures::Sps;
using Pps = HevcRepeatPictures::Pps;

std::uint32_t ceil_log2(std::uint32_t v) {
  std::uint32_t bits = 0;
  while ((1u << bits) < v) ++bits;
  return bits;
}

// Returns general_profile_idc.
std::uint32_t read_profile_tier_level(NalBitReader& r, std::uint32_t max_sub_layers_minus1) {
  r.skip(3);  // general_profile_space, general_tier_flag
  const std::uint32_t profile_idc = r.u(5);
  r.skip(80);  // compatibility and constraint flags
  r.skip(8);   // general_level_idc
  std::array<bool, 8> profile{}, level{};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile[i] = r.flag();
    level[i] = r.flag();
  }
  if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile[i]) r.skip(88);
    if (level[i]) r.skip(8);
  }
  return profile_idc;
}

// An explicit short-term reference picture set: the negative differences in order, the count
// of positive ones, and whether the first picture is used by the picture.
struct ExplicitRps {
  std::vector<std::int32_t> negative;
  std::vector<bool> negative_used;
  std::uint32_t positive = 0;
};

Result<ExplicitRps> read_explicit_rps(NalBitReader& r) {
  ExplicitRps rps;
  const std::uint32_t negative = r.ue();
  rps.positive = r.ue();
  if (negative > kMaxRpsPictures || rps.positive > kMaxRpsPictures) {
    return make_error("HEVC reference picture set", "too many pictures");
  }
  std::int32_t poc = 0;
  for (std::uint32_t i = 0; i < negative && r.ok(); ++i) {
    const std::uint32_t minus1 = r.ue();
    if (minus1 >= 1u << 15) return make_error("HEVC reference picture set", "difference out of range");
    poc -= static_cast<std::int32_t>(minus1) + 1;
    rps.negative.push_back(poc);
    rps.negative_used.push_back(r.flag());
  }
  for (std::uint32_t i = 0; i < rps.positive && r.ok(); ++i) {
    if (r.ue() >= 1u << 15) return make_error("HEVC reference picture set", "difference out of range");
    r.u(1);  // used_by_curr_pic_s1_flag
  }
  if (!r.ok()) return make_error("HEVC reference picture set", "truncated");
  return rps;
}

// -1, -2, ..., -n: the pictures right before this one, none skipped.
bool is_plain_run(const std::vector<std::int32_t>& negative) {
  for (std::size_t i = 0; i < negative.size(); ++i) {
    if (negative[i] != -static_cast<std::int32_t>(i) - 1) return false;
  }
  return true;
}

Result<Sps> read_sps(const std::vector<std::uint8_t>& rbsp) {
  NalBitReader r(rbsp);
  Sps sps;
  r.u(4);  // sps_video_parameter_set_id
  const std::uint32_t max_sub_layers_minus1 = r.u(3);
  if (max_sub_layers_minus1 > 6) return make_error("HEVC SPS", "too many sub-layers");
  r.u(1);  // sps_temporal_id_nesting_flag
  sps.profile_idc = read_profile_tier_level(r, max_sub_layers_minus1);
  sps.id = r.ue();
  if (sps.id > 15) return make_error("HEVC SPS", "seq_parameter_set_id out of range");
  sps.chroma_format_idc = r.ue();
  if (sps.chroma_format_idc > 3) return make_error("HEVC SPS", "chroma_format_idc out of range");
  if (sps.chroma_format_idc == 3) sps.separate_colour_plane = r.flag();
  sps.width = r.ue();
  sps.height = r.ue();
  if (r.flag()) {  // conformance_window_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (r.ue() > 8 || r.ue() > 8) return make_error("HEVC SPS", "bit depth out of range");
  const std::uint32_t lsb_minus4 = r.ue();
  if (lsb_minus4 > 12) return make_error("HEVC SPS", "log2_max_pic_order_cnt_lsb out of range");
  sps.log2_max_poc_lsb = lsb_minus4 + 4;
  const bool ordering_info_per_layer = r.flag();
  for (std::uint32_t i = ordering_info_per_layer ? 0 : max_sub_layers_minus1;
       i <= max_sub_layers_minus1 && r.ok(); ++i) {
    const std::uint32_t buffering_minus1 = r.ue();
    if (buffering_minus1 > 15) return make_error("HEVC SPS", "decoded picture buffer out of range");
    sps.max_dec_pic_buffering = buffering_minus1 + 1;
    r.ue();  // sps_max_num_reorder_pics
    r.ue();  // sps_max_latency_increase_plus1
  }
  const std::uint32_t min_cb_minus3 = r.ue();
  const std::uint32_t cb_diff = r.ue();
  if (min_cb_minus3 > 3 || cb_diff > 3) return make_error("HEVC SPS", "coding block size out of range");
  sps.log2_min_cb = min_cb_minus3 + 3;
  sps.log2_ctb = sps.log2_min_cb + cb_diff;
  if (sps.log2_ctb < 4 || sps.log2_ctb > 6) return make_error("HEVC SPS", "coding tree block size out of range");
  for (int i = 0; i < 4; ++i) r.ue();  // transform block sizes and hierarchy depths
  if (!r.ok()) return make_error("HEVC SPS", "truncated");
  if (sps.width == 0 || sps.height == 0 || sps.width > kMaxSide || sps.height > kMaxSide ||
      sps.width % (1u << sps.log2_min_cb) != 0 || sps.height % (1u << sps.log2_min_cb) != 0) {
    return make_error("HEVC SPS", "picture size out of range");
  }
  if (r.flag() && r.flag()) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
    // Not read: such a stream is refused, and nothing after the lists is needed then.
    sps.scaling_list_data = true;
    return sps;
  }
  r.u(1);  // amp_enabled_flag
  sps.sao = r.flag();
  if (r.flag()) {  // pcm_enabled_flag
    r.u(8);        // pcm sample bit depths
    r.ue();
    r.ue();
    r.u(1);  // pcm_loop_filter_disabled_flag
  }
  sps.num_short_term_rps = r.ue();
  if (sps.num_short_term_rps > 64) return make_error("HEVC SPS", "too many reference picture sets");
  for (std::uint32_t i = 0; i < sps.num_short_term_rps; ++i) {
    if (i != 0 && r.flag()) {  // inter_ref_pic_set_prediction_flag
      // Not read: such a stream is refused, and nothing after the sets is needed then.
      sps.predicted_rps = true;
      return sps;
    }
    auto rps = read_explicit_rps(r);
    if (!rps) return rps.error();
    sps.short_term_rps.push_back(std::move(rps->negative));
    sps.positive_rps_pictures += rps->positive;
  }
  sps.long_term_refs = r.flag();
  if (!sps.long_term_refs) sps.temporal_mvp = r.flag();
  if (!r.ok()) return make_error("HEVC SPS", "truncated");
  return sps;
}

Result<Pps> read_pps(const std::vector<std::uint8_t>& rbsp) {
  NalBitReader r(rbsp);
  Pps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  if (pps.id > 63 || pps.sps_id > 15) return make_error("HEVC PPS", "parameter set id out of range");
  pps.dependent_slice_segments = r.flag();
  pps.output_flag_present = r.flag();
  pps.num_extra_slice_header_bits = r.u(3);
  r.u(1);  // sign_data_hiding_enabled_flag
  pps.cabac_init_present = r.flag();
  const std::uint32_t l0_minus1 = r.ue();
  if (l0_minus1 > 14 || r.ue() > 14) return make_error("HEVC PPS", "reference count out of range");
  pps.num_ref_idx_l0_default_active = l0_minus1 + 1;
  r.se();  // init_qp_minus26
  r.u(2);  // constrained_intra_pred_flag, transform_skip_enabled_flag
  if (r.flag()) r.ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  r.se();  // pps_cb_qp_offset
  r.se();  // pps_cr_qp_offset
  pps.slice_chroma_qp_offsets_present = r.flag();
  pps.weighted_pred = r.flag();
  pps.weighted_bipred = r.flag();
  r.u(1);  // transquant_bypass_enabled_flag
  pps.tiles = r.flag();
  pps.entropy_coding_sync = r.flag();
  if (pps.tiles) {
    // Not read: such a stream is refused, and nothing after the tiles is needed then.
    if (!r.ok()) return make_error("HEVC PPS", "truncated");
    return pps;
  }
  pps.loop_filter_across_slices = r.flag();
  if (r.flag()) {  // deblocking_filter_control_present_flag
    pps.deblocking_override_enabled = r.flag();
    pps.deblocking_disabled = r.flag();
    if (!pps.deblocking_disabled) {
      r.se();  // pps_beta_offset_div2
      r.se();  // pps_tc_offset_div2
    }
  }
  pps.scaling_list_data = r.flag();
  if (pps.scaling_list_data) {
    if (!r.ok()) return make_error("HEVC PPS", "truncated");
    return pps;
  }
  pps.lists_modification_present = r.flag();
  r.ue();  // log2_parallel_merge_level_minus2
  pps.slice_header_extension_present = r.flag();
  pps.extensions = r.flag();
  if (!r.ok()) return make_error("HEVC PPS", "truncated");
  return pps;
}

// Where the payload byte `index` lies in the escaped unit.
std::size_t escaped_position(const std::uint8_t* escaped, std::size_t size, std::size_t index) {
  std::size_t payload = 0;
  int zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && escaped[i] == 3) {
      zeros = 0;
      continue;
    }
    if (payload == index) return i;
    ++payload;
    zeros = escaped[i] == 0 ? zeros + 1 : 0;
  }
  return size;
}

// The arithmetic coder of the slice data, as the standard's encoder (H.264 9.3.4, the same
// engine): a context is its probability state and its most probable symbol.
struct Context {
  std::uint8_t state = 0;
  std::uint8_t mps = 0;
};

Context init_context(int init_value, int qp) {
  const int m = (init_value >> 4) * 5 - 45;
  const int n = ((init_value & 15) << 3) - 16;
  const int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
  Context c;
  c.mps = pre <= 63 ? 0 : 1;
  c.state = static_cast<std::uint8_t>(c.mps ? pre - 64 : 63 - pre);
  return c;
}

constexpr std::uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
constexpr std::uint8_t kNextStateLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

class CabacWriter {
 public:
  explicit CabacWriter(NalBitWriter& out) : out_(out) {}

  void encode(Context& ctx, std::uint32_t bin) {
    const std::uint32_t lps = kRangeLps[ctx.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != ctx.mps) {
      low_ += range_;
      range_ = lps;
      if (ctx.state == 0) ctx.mps = static_cast<std::uint8_t>(1 - ctx.mps);
      ctx.state = kNextStateLps[ctx.state];
    } else if (ctx.state < 62) {
      ++ctx.state;
    }
    renormalise();
  }

  // A terminating bin; the last one (1) flushes the coder, whose last bit is the stop bit.
  void terminate(std::uint32_t bin) {
    range_ -= 2;
    if (bin == 0) {
      renormalise();
      return;
    }
    low_ += range_;
    range_ = 2;
    renormalise();
    put_bit((low_ >> 9) & 1);
    out_.u(2, ((low_ >> 7) & 3) | 1);
  }

 private:
  void renormalise() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put_bit(std::uint32_t b) {
    if (first_) {
      first_ = false;
    } else {
      out_.bit(b);
    }
    for (; outstanding_ > 0; --outstanding_) out_.bit(1 - b);
  }

  NalBitWriter& out_;
  std::uint32_t low_ = 0;
  std::uint32_t range_ = 510;
  bool first_ = true;
  std::uint32_t outstanding_ = 0;
};

// The slice data of a picture whose coding units are all skipped: the largest coding units the
// picture's border allows, each with cu_skip_flag set and no merge index (one candidate).
class SkippedSliceData {
 public:
  SkippedSliceData(const Sps& sps, int qp)
      : sps_(sps),
        width_cbs_(sps.width >> sps.log2_min_cb),
        depth_(static_cast<std::size_t>(width_cbs_) * (sps.height >> sps.log2_min_cb), 0) {
    // Initial values of P slices without cabac_init_flag.
    constexpr int kSplitInit[3] = {107, 139, 126};
    constexpr int kSkipInit[3] = {197, 185, 201};
    for (int i = 0; i < 3; ++i) {
      split_[i] = init_context(kSplitInit[i], qp);
      skip_[i] = init_context(kSkipInit[i], qp);
    }
  }

  void write(NalBitWriter& out) {
    CabacWriter cabac(out);
    const std::uint32_t ctb = 1u << sps_.log2_ctb;
    const std::uint32_t columns = (sps_.width + ctb - 1) / ctb;
    const std::uint32_t rows = (sps_.height + ctb - 1) / ctb;
    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint32_t column = 0; column < columns; ++column) {
        quadtree(cabac, column * ctb, row * ctb, sps_.log2_ctb, 0);
        cabac.terminate(row + 1 == rows && column + 1 == columns ? 1 : 0);  // end_of_slice_segment_flag
      }
    }
    out.align_with_zeros();
  }

 private:
  std::uint8_t depth_at(std::uint32_t x, std::uint32_t y) const {
    return depth_[(y >> sps_.log2_min_cb) * width_cbs_ + (x >> sps_.log2_min_cb)];
  }

  void quadtree(CabacWriter& cabac, std::uint32_t x0, std::uint32_t y0, std::uint32_t log2,
                std::uint8_t depth) {
    const std::uint32_t size = 1u << log2;
    const bool inside = x0 + size <= sps_.width && y0 + size <= sps_.height;
    bool split = log2 > sps_.log2_min_cb;
    if (inside && split) {
      split = false;
      const int ctx = (x0 > 0 && depth_at(x0 - 1, y0) > depth ? 1 : 0) +
                      (y0 > 0 && depth_at(x0, y0 - 1) > depth ? 1 : 0);
      cabac.encode(split_[ctx], 0);  // split_cu_flag
    }
    if (split) {
      const std::uint32_t half = size / 2;
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t x = x0 + (i % 2) * half, y = y0 + (i / 2) * half;
        if (x < sps_.width && y < sps_.height) {
          quadtree(cabac, x, y, log2 - 1, static_cast<std::uint8_t>(depth + 1));
        }
      }
      return;
    }
    // Every coding unit before this one is skipped: the context counts the neighbours there.
    const int ctx = (x0 > 0 ? 1 : 0) + (y0 > 0 ? 1 : 0);
    cabac.encode(skip_[ctx], 1);  // cu_skip_flag
    const std::uint32_t cbs = size >> sps_.log2_min_cb;
    for (std::uint32_t dy = 0; dy < cbs && y0 + (dy << sps_.log2_min_cb) < sps_.height; ++dy) {
      for (std::uint32_t dx = 0; dx < cbs && x0 + (dx << sps_.log2_min_cb) < sps_.width; ++dx) {
        depth_[((y0 >> sps_.log2_min_cb) + dy) * width_cbs_ + (x0 >> sps_.log2_min_cb) + dx] = depth;
      }
    }
  }

  const Sps& sps_;
  std::uint32_t width_cbs_;
  std::vector<std::uint8_t> depth_;  // coding tree depth of each minimum coding block
  Context split_[3];
  Context skip_[3];
};

}  // namespace

std::string HevcRepeatPictures::stream_refusal() const {
  if (!have_sps_ || !have_pps_) return "no parameter sets yet";
  if (pps_.sps_id != sps_.id) return "the picture parameter set names another sequence set";
  // Main, Main 10, Main Still Picture and the range extensions: later profiles add slice
  // header fields (screen content coding) that a repeat would have to write.
  if (sps_.profile_idc < 1 || sps_.profile_idc > 4) return "profile not served";
  if (sps_.temporal_mvp) return "temporal motion-vector prediction";
  if (sps_.long_term_refs) return "long-term reference pictures";
  if (sps_.separate_colour_plane) return "separate colour planes";
  if (sps_.scaling_list_data || pps_.scaling_list_data) return "scaling lists";
  if (sps_.predicted_rps) return "predicted reference picture sets";
  if (sps_.max_dec_pic_buffering < 2) return "no room for a reference picture";
  if (pps_.tiles) return "tiles";
  if (pps_.dependent_slice_segments) return "dependent slice segments";
  if (pps_.weighted_pred || pps_.weighted_bipred) return "weighted prediction";
  if (pps_.extensions) return "picture parameter set extensions";
  return {};
}

std::string HevcRepeatPictures::why_not() const {
  if (std::string refusal = stream_refusal(); !refusal.empty()) return refusal;
  if (broken_) return "the last access unit could not be read";
  if (!have_picture_) return "no reference picture yet";
  return {};
}

Status HevcRepeatPictures::take(std::vector<std::uint8_t>& access_unit) {
  const Status status = rewrite_nal_units(
      access_unit, [this](const std::uint8_t* nal, std::size_t size, std::vector<std::uint8_t>& replacement) {
        return take_nal_unit(nal, size, replacement);
      });
  broken_ = !status.ok();
  return status;
}

Status HevcRepeatPictures::take_nal_unit(const std::uint8_t* nal, std::size_t size,
                                         std::vector<std::uint8_t>& replacement) {
  if (size < 2 || (nal[0] & 0x80) != 0) return make_error("HEVC NAL unit", "bad header");
  const auto type = static_cast<std::uint8_t>((nal[0] >> 1) & 0x3F);
  const std::uint32_t layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
  if (layer != 0 || (nal[1] & 7) == 0) return make_error("HEVC NAL unit", "layer or temporal id not served");
  if (type == kNalSps) {
    auto sps = read_sps(nal_unescape(nal + 2, size - 2));
    if (!sps) return sps.error();
    sps_ = std::move(*sps);
    have_sps_ = true;
    have_picture_ = false;
  } else if (type == kNalPps) {
    auto pps = read_pps(nal_unescape(nal + 2, size - 2));
    if (!pps) return pps.error();
    pps_ = *pps;
    have_pps_ = true;
    have_picture_ = false;
  } else if (type < kNalVps) {
    return take_slice(nal, size, type, replacement);
  }
  return ok_status();
}

Status HevcRepeatPictures::take_slice(const std::uint8_t* nal, std::size_t size, std::uint8_t type,
                                      std::vector<std::uint8_t>& replacement) {
  const bool idr = type == kNalIdrWRadl || type == kNalIdrNLp;
  if (type != kNalTrailN && type != kNalTrailR && !idr) {
    return make_error("HEVC slice", "picture type not served");
  }
  if (!have_sps_ || !have_pps_) return make_error("HEVC slice", "no parameter sets before it");
  if (std::string refusal = stream_refusal(); !refusal.empty()) return make_error("HEVC slice", refusal);
  if ((nal[1] & 7) != 1) return make_error("HEVC slice", "temporal sub-layers not served");

  std::vector<std::uint8_t> rbsp =
      nal_unescape(nal + 2, std::min<std::size_t>(size - 2, kMaxSliceHeaderBytes));
  NalBitReader r(rbsp);
  const bool first_in_picture = r.flag();
  if (idr) r.u(1);  // no_output_of_prior_pics_flag
  const std::uint32_t pps_id = r.ue();
  if (pps_id != pps_.id) return make_error("HEVC slice", "unknown picture parameter set");
  if (!first_in_picture) {
    const std::uint32_t ctb = 1u << sps_.log2_ctb;
    const std::uint32_t ctbs = ((sps_.width + ctb - 1) / ctb) * ((sps_.height + ctb - 1) / ctb);
    r.u(static_cast<int>(ceil_log2(ctbs)));  // slice_segment_address
  }
  r.skip(pps_.num_extra_slice_header_bits);
  const std::uint32_t slice_type = r.ue();
  if (slice_type != kSliceP && slice_type != kSliceI) return make_error("HEVC slice", "slice type not served");
  if (pps_.output_flag_present) r.u(1);  // pic_output_flag
  std::size_t poc_at = 0;
  std::uint32_t poc_lsb = 0;
  ExplicitRps rps;
  if (!idr) {
    poc_at = r.position();
    poc_lsb = r.u(static_cast<int>(sps_.log2_max_poc_lsb));
    if (!r.flag()) {  // short_term_ref_pic_set_sps_flag
      if (sps_.num_short_term_rps != 0 && r.flag()) {
        return make_error("HEVC slice", "predicted reference picture set");
      }
      auto read = read_explicit_rps(r);
      if (!read) return read.error();
      rps = std::move(*read);
    } else {
      if (sps_.num_short_term_rps == 0) return make_error("HEVC slice", "no reference picture set to name");
      const std::uint32_t index = r.u(static_cast<int>(ceil_log2(sps_.num_short_term_rps)));
      if (index >= sps_.num_short_term_rps) return make_error("HEVC slice", "reference picture set out of range");
      if (sps_.positive_rps_pictures != 0) return make_error("HEVC slice", "pictures after this one referenced");
      rps.negative = sps_.short_term_rps[index];
      rps.negative_used.assign(rps.negative.size(), true);
    }
    if (rps.positive != 0 || !is_plain_run(rps.negative) ||
        rps.negative.size() >= sps_.max_dec_pic_buffering) {
      return make_error("HEVC slice", "reference pictures not served");
    }
  }
  bool sao = false;
  if (sps_.sao) {
    sao = r.flag();
    if (sps_.chroma_format_idc != 0 && r.flag()) sao = true;
  }
  if (slice_type == kSliceP) {
    std::uint32_t references = pps_.num_ref_idx_l0_default_active;
    if (r.flag()) references = r.ue() + 1;  // num_ref_idx_active_override_flag
    if (references != 1 || rps.negative.empty() || !rps.negative_used.front()) {
      return make_error("HEVC slice", "more than one reference picture");
    }
    std::uint32_t used = 0;
    for (const bool u : rps.negative_used) used += u ? 1 : 0;
    if (pps_.lists_modification_present && used > 1) {
      if (r.flag()) return make_error("HEVC slice", "reordered reference list");
    }
    if (pps_.cabac_init_present) r.u(1);  // cabac_init_flag
    if (r.ue() > 4) return make_error("HEVC slice", "merge candidates out of range");
  }
  r.se();  // slice_qp_delta
  if (pps_.slice_chroma_qp_offsets_present) {
    r.se();
    r.se();
  }
  bool deblocking_disabled = pps_.deblocking_disabled;
  if (pps_.deblocking_override_enabled && r.flag()) {
    deblocking_disabled = r.flag();
    if (!deblocking_disabled) {
      r.se();
      r.se();
    }
  }
  if (pps_.loop_filter_across_slices && (sao || !deblocking_disabled)) r.u(1);
  if (pps_.entropy_coding_sync) {
    const std::uint32_t offsets = r.ue();
    if (offsets > kMaxSide / 16) return make_error("HEVC slice", "too many entry points");
    if (offsets > 0) {
      const std::uint32_t length = r.ue() + 1;
      if (length > 32) return make_error("HEVC slice", "entry point length out of range");
      r.skip(static_cast<std::size_t>(offsets) * length);
    }
  }
  if (pps_.slice_header_extension_present) {
    const std::uint32_t length = r.ue();
    if (length > 256) return make_error("HEVC slice", "header extension too long");
    r.skip(8 * static_cast<std::size_t>(length));
  }
  if (!r.flag()) return make_error("HEVC slice", "bad byte alignment");  // alignment_bit_equal_to_one
  while (r.position() % 8 != 0 && r.ok()) {
    if (r.flag()) return make_error("HEVC slice", "bad byte alignment");
  }
  if (!r.ok()) return make_error("HEVC slice", "bad slice header");
  const std::size_t data_at = r.position() / 8;

  const std::uint32_t max_lsb = 1u << sps_.log2_max_poc_lsb;
  std::uint32_t sent = poc_lsb;
  if (idr) {
    shift_ = 0;
  } else if (shift_ != 0) {
    sent = (poc_lsb + shift_) % max_lsb;
    rbsp = nal_unescape(nal + 2, size - 2);
    set_bits(rbsp, poc_at, sps_.log2_max_poc_lsb, sent);
    replacement.reserve(size + 16);
    replacement.push_back(nal[0]);
    replacement.push_back(nal[1]);
    nal_escape_into(rbsp, replacement);
    // Entry points count bytes of the slice data as sent: they must not move.
    const std::size_t old_at = escaped_position(nal + 2, size - 2, data_at) + 2;
    const std::size_t new_at = escaped_position(replacement.data() + 2, replacement.size() - 2, data_at) + 2;
    if (size - old_at != replacement.size() - new_at ||
        std::memcmp(nal + old_at, replacement.data() + new_at, size - old_at) != 0) {
      replacement.clear();
      return make_error("HEVC slice", "rewritten header moves the slice data");
    }
  }
  if (type == kNalTrailN) {
    // A non-reference picture is not what a repeat would show.
    have_picture_ = false;
  } else {
    poc_lsb_ = sent;
    kept_ = static_cast<std::uint32_t>(rps.negative.size());
    have_picture_ = true;
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> HevcRepeatPictures::repeat() {
  if (std::string reason = why_not(); !reason.empty()) {
    return make_error("HEVC repeat picture", reason);
  }
  const std::uint32_t max_lsb = 1u << sps_.log2_max_poc_lsb;
  const std::uint32_t poc_lsb = (poc_lsb_ + 1) % max_lsb;
  const std::uint32_t pps_id = (pps_.id + 1) % 64;
  // The picture before this one, and as many before it as the buffer holds: the encoder's next
  // picture may keep them.
  const std::uint32_t kept = std::min(kept_ + 1, sps_.max_dec_pic_buffering - 1);

  std::vector<std::uint8_t> unit{0, 0, 0, 1, kNalPps << 1, 1};
  {
    NalBitWriter w;
    w.ue(pps_id);
    w.ue(sps_.id);
    w.u(1, 0);  // dependent_slice_segments_enabled_flag
    w.u(1, 0);  // output_flag_present_flag
    w.u(3, 0);  // num_extra_slice_header_bits
    w.u(1, 0);  // sign_data_hiding_enabled_flag
    w.u(1, 0);  // cabac_init_present_flag
    w.ue(0);    // num_ref_idx_l0_default_active_minus1
    w.ue(0);    // num_ref_idx_l1_default_active_minus1
    w.se(0);    // init_qp_minus26
    w.u(1, 0);  // constrained_intra_pred_flag
    w.u(1, 0);  // transform_skip_enabled_flag
    w.u(1, 0);  // cu_qp_delta_enabled_flag
    w.se(0);    // pps_cb_qp_offset
    w.se(0);    // pps_cr_qp_offset
    w.u(1, 0);  // pps_slice_chroma_qp_offsets_present_flag
    w.u(1, 0);  // weighted_pred_flag
    w.u(1, 0);  // weighted_bipred_flag
    w.u(1, 0);  // transquant_bypass_enabled_flag
    w.u(1, 0);  // tiles_enabled_flag
    w.u(1, 0);  // entropy_coding_sync_enabled_flag
    w.u(1, 0);  // pps_loop_filter_across_slices_enabled_flag
    w.u(1, 1);  // deblocking_filter_control_present_flag
    w.u(1, 0);  // deblocking_filter_override_enabled_flag
    w.u(1, 1);  // pps_deblocking_filter_disabled_flag
    w.u(1, 0);  // pps_scaling_list_data_present_flag
    w.u(1, 0);  // lists_modification_present_flag
    w.ue(0);    // log2_parallel_merge_level_minus2
    w.u(1, 0);  // slice_segment_header_extension_present_flag
    w.u(1, 0);  // pps_extension_present_flag
    nal_escape_into(w.finish(), unit);
  }

  NalBitWriter w;
  w.u(1, 1);  // first_slice_segment_in_pic_flag
  w.ue(pps_id);
  w.ue(kSliceP);
  w.u(static_cast<int>(sps_.log2_max_poc_lsb), poc_lsb);
  w.u(1, 0);  // short_term_ref_pic_set_sps_flag: the set follows
  if (sps_.num_short_term_rps != 0) w.u(1, 0);  // inter_ref_pic_set_prediction_flag
  w.ue(kept);  // num_negative_pics
  w.ue(0);     // num_positive_pics
  for (std::uint32_t i = 0; i < kept; ++i) {
    w.ue(0);                // delta_poc_s0_minus1: each the picture before the last
    w.u(1, i == 0 ? 1 : 0);  // used_by_curr_pic_s0_flag: the picture before this one alone
  }
  if (sps_.sao) {
    w.u(1, 0);  // slice_sao_luma_flag
    if (sps_.chroma_format_idc != 0) w.u(1, 0);  // slice_sao_chroma_flag
  }
  w.u(1, 0);  // num_ref_idx_active_override_flag: one, as the set says
  w.ue(4);    // five_minus_max_num_merge_cand: one candidate, no merge index
  w.se(0);    // slice_qp_delta
  w.align_with_one();  // byte_alignment()
  SkippedSliceData(sps_, 26).write(w);

  unit.insert(unit.end(), {0, 0, 0, 1, kNalTrailR << 1, 1});
  nal_escape_into(w.take(), unit);
  poc_lsb_ = poc_lsb;
  kept_ = kept;
  shift_ = (shift_ + 1) % max_lsb;
  return unit;
}

}  // namespace kq
