#include "decode/video_decoder.h"

#include <utility>

#include "decode/mf_decoder.h"

namespace kq {

namespace {

class FfmpegFrameDecoder final : public FrameDecoder {
 public:
  explicit FfmpegFrameDecoder(std::unique_ptr<FfmpegDecoder> decoder) : decoder_(std::move(decoder)) {}
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t) override {
    return decoder_->decode(payload);
  }
  bool failed() const override { return decoder_->failed(); }
  bool lost_frame() const override { return decoder_->lost_frame(); }
  bool flush() override { return decoder_->flush(); }

 private:
  std::unique_ptr<FfmpegDecoder> decoder_;
};

DecoderResult open_ffmpeg(std::uint8_t codec, bool) {
  Result<std::unique_ptr<FfmpegDecoder>> opened = open_ffmpeg_decoder(codec);
  if (!opened) return opened.error();
  return std::unique_ptr<FrameDecoder>(std::make_unique<FfmpegFrameDecoder>(std::move(opened).value()));
}

}  // namespace

DecoderResult choose_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool hdr,
                             const DecoderOpeners& openers) {
  if (!hdr && codec != kCodecH264) {
    DecoderResult first = openers.ffmpeg(codec, false);
    if (first) return first;
  }
  const bool p010 = codec == kCodecHevc && hdr;
  DecoderResult media_foundation = openers.media_foundation(codec, width, height, p010);
  if (media_foundation) return media_foundation;
  return openers.ffmpeg(codec, hdr);
}

DecoderOpeners system_decoder_openers() {
  return DecoderOpeners{open_ffmpeg, open_media_foundation_decoder};
}

DecoderResult create_decoder(std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool hdr) {
  static const DecoderOpeners openers = system_decoder_openers();
  return choose_decoder(codec, width, height, hdr, openers);
}

}  // namespace kq
