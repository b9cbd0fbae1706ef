// What the benchmarks' own video receivers share: the decoder opened as the plug-in opens it,
// and a read of exact length from a TCP connection that gives up when told to stop.
#pragma once

#include <poll.h>
#include <sys/socket.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kq::bench {

// The decoder of the codec ("h264", "hevc" or "av1"), opened as the plug-in opens it: slice
// threads, low-delay flag, dav1d for AV1. Null when it cannot be opened. With `export_qp`, the
// decoders that can (H.264) attach each picture's quantisers (AV_FRAME_DATA_VIDEO_ENC_PARAMS).
inline AVCodecContext* open_low_delay_decoder(const std::string& codec, bool export_qp = false) {
  const AVCodec* decoder = codec == "hevc"  ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                           : codec == "av1" ? avcodec_find_decoder_by_name("libdav1d")
                                            : avcodec_find_decoder(AV_CODEC_ID_H264);
  if (decoder == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  ctx->thread_count = 0;
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (export_qp) ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  if (avcodec_open2(ctx, decoder, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

// Reads exactly n bytes; false at the connection's end, on an error, or once `stop` is set
// while nothing arrives.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      if (stop) return false;
      continue;
    }
    const ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace kq::bench
