// Stream settings every encoder shares, whatever library or device does the encoding: the bit
// rates asked for, the key-frame cadence, the sample duration, and the key-frame test on
// Annex-B data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"
#include "encode/encoder.h"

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

// One encoder library that can encode a codec through FFmpeg (the Linux sender's encoders).
struct LibraryEncoder {
  std::string library;   // FFmpeg's encoder name: "hevc_nvenc", "hevc_vaapi", "libx265" ...
  std::string device;    // the render node a VAAPI encoder runs on; empty otherwise
  bool hardware = false;
  bool operator==(const LibraryEncoder&) const = default;
};

// A graphics device's render node (/dev/dri/renderD128 ...) and its PCI vendor id.
struct RenderNode {
  std::string path;
  std::uint32_t vendor_id = 0;
};

// The encoders to try for the codec, best first: the hardware encoders FFmpeg offers (NVENC when
// an NVIDIA device is present, VAAPI on every render node) in the order order_encoder_choices
// gives the adapters' encoders (no adapter is the device's own here, so NVIDIA first, otherwise
// the order found), then the codec's software encoder. Only names `offered` confirms are listed.
std::vector<LibraryEncoder> library_encoder_candidates(
    std::uint8_t codec, const std::vector<RenderNode>& nodes,
    const std::function<bool(std::string_view library)>& offered);

using LibraryEncoderOpener =
    std::function<Result<std::unique_ptr<VideoEncoder>>(const LibraryEncoder&)>;

// Opens the first candidate that opens. While a hardware encoder is in use, an encode that fails
// hands the stream to the last candidate (the software encoder), which encodes that picture as a
// key frame and every later one. `log` hears each hardware encoder that failed, with the reason
// and the encoder used instead; a failure to open the last candidate is the result. Whether it
// stopped answering is the answer of the encoder in use.
Result<std::unique_ptr<VideoEncoder>> open_library_encoder(
    const std::vector<LibraryEncoder>& candidates, const LibraryEncoderOpener& open,
    const std::function<void(const std::string&)>& log);

}  // namespace kq
