// Stream settings every encoder shares, whatever library or device does the encoding: the bit
// rates asked for, the key-frame cadence, the sample duration, and the key-frame test on
// Annex-B data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kq {

// Mean bit rate in bits per second: the setting clamped to 10..150 Mbps.
std::uint32_t encoder_mean_bitrate(std::uint32_t bitrate_mbps);

// Peak bit rate: the mean plus a third of it (integer division).
std::uint32_t encoder_max_bitrate(std::uint32_t bitrate_mbps);

// Rate control: peak-constrained VBR for H.264, constant bit rate for HEVC and AV1.
enum class RateControl : std::uint8_t { Cbr = 0, PeakConstrainedVbr = 1 };
RateControl encoder_rate_control(std::uint8_t codec);

// Frames between key frames: one second of frames (at least 1).
std::uint32_t encoder_gop_frames(std::uint32_t fps);

// Duration of one frame in 100-ns units (a frame rate of 0 counts as 1).
std::int64_t encoder_sample_duration_100ns(std::uint32_t fps);

// HDR output needs both the wish and HEVC; H.264 and AV1 always encode SDR.
bool encoder_hdr_output(std::uint8_t codec, bool hdr_wanted);

// Whether an access unit holds a picture a decoder can start from: for HEVC a BLA, IDR or CRA
// NAL unit, for H.264 an IDR NAL unit, found after a three-byte start code. AV1 data is never
// recognised here; its encoder's own key flag decides.
bool is_keyframe(std::uint8_t codec, std::span<const std::uint8_t> data);

// One hardware encoder found by enumeration, as far as the choice between several needs.
struct EncoderChoice {
  std::string name;       // friendly name, UTF-8 (empty when unknown)
  bool has_luid = false;  // the encoder names its graphics adapter
  std::uint64_t luid = 0;
};

// Enumeration indexes in order of preference: encoders on the device's own adapter first, then
// among equals those whose name contains "nvidia" in any letter case, otherwise enumeration
// order. Nothing is filtered out.
std::vector<std::size_t> order_encoder_choices(const std::vector<EncoderChoice>& choices,
                                               std::uint64_t device_luid);

}  // namespace kq
