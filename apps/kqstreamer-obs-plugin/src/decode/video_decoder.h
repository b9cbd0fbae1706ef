// The decoder a decode worker owns, and the choice between a Media Foundation transform and
// OBS's FFmpeg for one stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "decode/ffmpeg_decoder.h"
#include "kq/result.h"

namespace kq {

inline constexpr std::uint8_t kCodecHevc = 0;
inline constexpr std::uint8_t kCodecH264 = 1;
inline constexpr std::uint8_t kCodecAv1 = 2;

class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // One compressed frame in, at most one picture out.
  virtual std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload,
                                               std::uint64_t timestamp_us) = 0;
  // True when the decoder's HDR mark is its P010 output (a Media Foundation transform, which
  // gives P010 only for HEVC); false when it is the HDR request it was made with.
  virtual bool marks_p010() const { return false; }
  // True once the decoder has reported an error it does not recover from: the worker drops it
  // and makes a new one at the next key frame.
  virtual bool failed() const { return false; }
  // True when the frame last given to decode() never got into the decoder (refused, or not
  // taken within the wait): the frames after it refer to a picture the decoder does not have.
  // A picture decode() gave back all the same came from the frames before it.
  virtual bool lost_frame() const { return false; }
  // Drops every frame taken so far, so that the next frame (a key frame) decodes as in a
  // decoder just made, without the cost of making one. False when it cannot (nothing done; the
  // worker then makes a new decoder).
  virtual bool flush() { return false; }
};

using DecoderResult = Result<std::unique_ptr<FrameDecoder>>;

// The two ways of opening a decoder.
struct DecoderOpeners {
  std::function<DecoderResult(std::uint8_t codec, bool hdr)> ffmpeg;
  std::function<DecoderResult(std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool p010)>
      media_foundation;
};

// Tries the openers in this order: H.264, and HEVC or AV1 with HDR: Media Foundation, then
// FFmpeg; HEVC or AV1 without HDR: FFmpeg, then Media Foundation, then FFmpeg again. Media
// Foundation is asked for P010 output only for HEVC with HDR. A failure returns the last
// FFmpeg error text.
DecoderResult choose_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool hdr,
                             const DecoderOpeners& openers);

// OBS's FFmpeg and the system's Media Foundation (none on Linux).
DecoderOpeners system_decoder_openers();

// choose_decoder with the system's openers.
DecoderResult create_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool hdr);

}  // namespace kq
