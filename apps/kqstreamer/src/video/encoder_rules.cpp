/*
 * Turns the stream settings into encoder parameters, tests Annex-B access units for key frames,
 * and orders enumerated hardware encoders by preference; none of the functions keeps state between
 * calls.
 */
#include "video/encoder_rules.h"

#include <algorithm>
#include <numeric>

#include "video/encoder.h"
#include "video/wide_text.h"

namespace kq {

std::uint32_t encoder_mean_bitrate(std::uint32_t bitrate_mbps) {
  // Example: a setting of 200 clamps to 150 and gives 150,000,000 bits per second, which still
  // fits in 32 bits.
  return std::clamp<std::uint32_t>(bitrate_mbps, 10, 150) * 1'000'000u;
}

std::uint32_t encoder_max_bitrate(std::uint32_t bitrate_mbps) {
  const std::uint32_t mean = encoder_mean_bitrate(bitrate_mbps);
  // Example: a mean of 150,000,000 gives a peak of 150,000,000 + 50,000,000 = 200,000,000.
  return mean + mean / 3;
}

RateControl encoder_rate_control(std::uint8_t codec) {
  return codec == kCodecH264 ? RateControl::PeakConstrainedVbr : RateControl::Cbr;
}

std::uint32_t encoder_gop_frames(std::uint32_t fps) { return std::max<std::uint32_t>(fps, 1); }

std::int64_t encoder_sample_duration_100ns(std::uint32_t fps) {
  return 10'000'000 / std::max<std::int64_t>(fps, 1);
}

bool encoder_hdr_output(std::uint8_t codec, bool hdr_wanted) {
  return hdr_wanted && codec == kCodecHevc;
}

bool is_keyframe(std::uint8_t codec, std::span<const std::uint8_t> data) {
  if (codec != kCodecHevc && codec != kCodecH264) return false;
  std::size_t p = 0;
  // The bound keeps the header byte at p + 3 inside the data and leaves at least one more byte
  // after it, so a start code whose header is the very last byte is not examined.
  while (p + 4 < data.size()) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      const std::uint8_t header = data[p + 3];
      if (codec == kCodecHevc) {
        const unsigned type = (header >> 1) & 0x3F;
        if (type >= 16 && type <= 21) return true;
      } else if ((header & 0x1F) == 5) {
        return true;
      }
      p += 3;
    } else {
      ++p;
    }
  }
  return false;
}

std::vector<std::size_t> order_encoder_choices(const std::vector<EncoderChoice>& choices,
                                               std::uint64_t device_luid) {
  std::vector<std::size_t> order(choices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto rank = [&](std::size_t i) {
    const EncoderChoice& c = choices[i];
    const bool same_adapter = c.has_luid && c.luid == device_luid;
    const bool nvidia = lower_text(c.name).find("nvidia") != std::string::npos;
    // Ranks run 0..3: same adapter and nvidia, same adapter only, nvidia only, neither; the stable
    // sort keeps enumeration order inside each rank.
    return (same_adapter ? 0 : 2) + (nvidia ? 0 : 1);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  return order;
}

}  // namespace kq
