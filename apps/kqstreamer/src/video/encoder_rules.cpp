#include "video/encoder_rules.h"

#include <algorithm>

#include "video/encoder.h"

namespace kq {

std::uint32_t encoder_mean_bitrate(std::uint32_t bitrate_mbps) {
  return std::clamp<std::uint32_t>(bitrate_mbps, 10, 150) * 1'000'000u;
}

std::uint32_t encoder_max_bitrate(std::uint32_t bitrate_mbps) {
  const std::uint32_t mean = encoder_mean_bitrate(bitrate_mbps);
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

}  // namespace kq
