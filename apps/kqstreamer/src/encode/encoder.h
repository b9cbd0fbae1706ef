// The video encoder as the pipeline sees it: made for one set of parameters, fed one picture
// at a time, answering with one access unit. The hardware encoder of each platform implements
// it; the pipeline creates a new one when the parameters that shape the stream change.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kq/result.h"
#include "capture/picture.h"

namespace kq {

// Codec indexes as carried by encoded frames: 0 HEVC, 1 H.264, 2 AV1.
inline constexpr std::uint8_t kCodecHevc = 0;
inline constexpr std::uint8_t kCodecH264 = 1;
inline constexpr std::uint8_t kCodecAv1 = 2;

// "H.265 (HEVC)", "H.264 (AVC)" or "AV1" (anything unknown reads as HEVC).
std::string_view codec_display_name(std::uint8_t codec);

struct EncoderParams {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t width = 0;  // output size
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_mbps = 0;
  std::uint8_t codec = kCodecHevc;
  bool hdr = false;

  bool operator==(const EncoderParams&) const = default;
};

// Whether a live encoder made with `current` must be replaced for pictures that want `wanted`:
// source size, output size, codec or HDR differ. Frame rate and bitrate alone never rebuild.
bool encoder_needs_rebuild(const EncoderParams& current, const EncoderParams& wanted);

struct EncodedUnit {
  std::vector<std::uint8_t> bytes;
  bool key_frame = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual const EncoderParams& params() const = 0;
  // timestamp in 100-ns units; letterbox: bars instead of a centre crop for a wider source;
  // sdr_white: SDR white in scRGB units for the HDR-to-SDR pass. Answers with one access
  // unit, possibly of an earlier picture, or with an empty one while the encoder still holds
  // every picture back.
  virtual Result<EncodedUnit> encode(const Picture& picture, std::int64_t timestamp_100ns,
                                     bool force_key_frame, bool letterbox, float sdr_white) = 0;
  // True once the encoder stopped answering within its time limit ("El codificador no
  // respondió en 2000 ms"); such an encoder is replaced, never fed again.
  virtual bool stopped_answering() const { return false; }
};

// Frame flags: bit 0 key frame, bit 1 HDR (only with HEVC), bit 2 privacy curtain.
std::uint8_t encoded_frame_flags(bool key_frame, bool hdr_picture, std::uint8_t codec,
                                 bool privacy);

}  // namespace kq
