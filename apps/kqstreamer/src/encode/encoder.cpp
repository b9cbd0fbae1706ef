/*
 * Small helpers shared around the encoder: display names for codec indexes, the test for when
 * parameter changes need a new encoder, and the flag byte sent with each encoded frame.
 */
#include "encode/encoder.h"

#include "encode/frame_queue.h"

namespace kq {

std::string_view codec_display_name(std::uint8_t codec) {
  switch (codec) {
    case kCodecH264: return "H.264 (AVC)";
    case kCodecAv1: return "AV1";
    default: return "H.265 (HEVC)";
  }
}

bool encoder_needs_rebuild(const EncoderParams& current, const EncoderParams& wanted) {
  return current.source_width != wanted.source_width ||
         current.source_height != wanted.source_height || current.width != wanted.width ||
         current.height != wanted.height || current.codec != wanted.codec ||
         current.hdr != wanted.hdr;
}

std::uint8_t encoded_frame_flags(bool key_frame, bool hdr_picture, std::uint8_t codec,
                                 bool privacy) {
  std::uint8_t flags = 0;
  if (key_frame) flags |= kFrameKey;
  // HDR is flagged only for HEVC and never under the privacy curtain, even for an HDR picture.
  if (hdr_picture && codec == kCodecHevc && !privacy) flags |= kFrameHdr;
  if (privacy) flags |= kFramePrivacy;
  return flags;
}

}  // namespace kq
