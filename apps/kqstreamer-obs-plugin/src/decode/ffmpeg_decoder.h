// Decoding with OBS's FFmpeg: a decoder opened by name (hardware decoders first) that turns
// one compressed frame at a time into a tightly packed picture: 8-bit NV12, or P010 for 10-bit
// and deeper 4:2:0 pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode/ffmpeg_api.h"
#include "kq/result.h"
#include "decode/missing_decoders.h"
#include "decode/picture_layout.h"

namespace kq {

struct DecodedPicture {
  std::vector<std::uint8_t> plane0;  // luma
  std::vector<std::uint8_t> plane1;  // interleaved chroma (UV)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t linesize0 = 0;
  std::uint32_t linesize1 = 0;
  bool p010 = false;
};

inline constexpr std::size_t kMaxPayloadBytes = 16777216;

// "H.265 (HEVC)", "H.264 (AVC)", "AV1" for codec 0, 1, 2; "" otherwise.
std::string codec_display_name(std::uint8_t codec);

// The picture of a decoded frame: NV12 for yuv420p, yuvj420p and nv12; P010 (samples in the
// top bits of 16) for yuv420p10le, yuv420p12le, p010le and p016le. Nothing for any other
// format, a missing plane, a size outside 1..8192 or line sizes shorter than a row. Rows are
// followed by their line size, which may be negative (a picture stored bottom-up); the chroma
// plane has (height + 1) / 2 rows.
std::optional<DecodedPicture> picture_from_frame(const av::Frame& frame);

class FfmpegDecoder {
 public:
  FfmpegDecoder(const FfmpegApi& api, av::CodecContext* context, av::Packet* packet, av::Frame* frame)
      : api_(api), context_(context), packet_(packet), frame_(frame) {}
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;
  ~FfmpegDecoder();

  // One compressed frame in, at most one picture out.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload);
  // True once FFmpeg has refused a packet or failed to give a picture (damaged or missing
  // data): what it gives from then on is not trusted.
  bool failed() const { return failed_; }
  // True when the packet of the last decode() call never got into FFmpeg: refused again after
  // a picture was taken out to make room, refused with an error, or not made at all.
  bool lost_frame() const { return lost_frame_; }
  // Drops every packet and picture FFmpeg holds (avcodec_flush_buffers), so that the next
  // packet decodes as in a decoder just opened; false (nothing done) once failed().
  bool flush();

  std::string decoder_name;  // the FFmpeg decoder that opened

 private:
  std::optional<DecodedPicture> receive();

  const FfmpegApi& api_;
  av::CodecContext* context_;
  av::Packet* packet_;
  av::Frame* frame_;
  std::optional<DecodedPicture> held_;  // a picture taken while making room for a packet
  bool failed_ = false;
  bool lost_frame_ = false;
};

// Opens a decoder for codec 0 (HEVC), 1 (H.264) or 2 (AV1) with the table given (the
// process's own when null), hardware decoders first. A hardware decoder that does not open is
// noted in `missing` and not tried again while it is listed there; `missing` is the process's
// own list with the process's own table, and none (every hardware decoder tried) with a table
// given without one.
Result<std::unique_ptr<FfmpegDecoder>> open_ffmpeg_decoder(std::uint8_t codec, const FfmpegApi* api = nullptr,
                                                           MissingDecoders* missing = nullptr);

}  // namespace kq
