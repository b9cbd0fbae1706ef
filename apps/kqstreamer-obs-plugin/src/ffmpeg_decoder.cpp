#include "ffmpeg_decoder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kq {

namespace {

struct DecoderName {
  const char* name;
  bool hardware;
};

std::span<const DecoderName> decoder_names(std::uint8_t codec) {
  static constexpr DecoderName kHevc[] = {{"hevc_cuvid", true}, {"hevc_amf", true}, {"hevc", false}};
  static constexpr DecoderName kH264[] = {{"h264_cuvid", true}, {"h264", false}};
  static constexpr DecoderName kAv1[] = {{"av1_cuvid", true}, {"av1", false}};
  switch (codec) {
    case 0: return kHevc;
    case 1: return kH264;
    case 2: return kAv1;
    default: return {};
  }
}

const std::uint8_t* row_of(const std::uint8_t* plane, int linesize, int row) {
  return plane + static_cast<std::ptrdiff_t>(linesize) * row;
}

}  // namespace

std::string codec_display_name(std::uint8_t codec) {
  switch (codec) {
    case 0: return "H.265 (HEVC)";
    case 1: return "H.264 (AVC)";
    case 2: return "AV1";
    default: return {};
  }
}

const FfmpegApi* ffmpeg_api() {
  static std::once_flag once;
  static FfmpegApi table;
  static bool filled = false;
  std::call_once(once, [] {
    void* avcodec = find_ffmpeg_module(avcodec_module_names());
    if (avcodec == nullptr) return;
    void* avutil = find_ffmpeg_module(avutil_module_names());
    if (avutil == nullptr) return;
    FfmpegApi api;
#define KQ_FFMPEG_RESOLVE(module, name)                                          \
  if (FfmpegRawFn found = ffmpeg_module_symbol(module, #name)) {                 \
    api.name = reinterpret_cast<av::fn::name>(found);                            \
  } else {                                                                       \
    return;                                                                      \
  }
#define KQ_FFMPEG_FROM_AVCODEC(name) KQ_FFMPEG_RESOLVE(avcodec, name)
#define KQ_FFMPEG_FROM_AVUTIL(name) KQ_FFMPEG_RESOLVE(avutil, name)
    KQ_FFMPEG_AVCODEC_SLOTS(KQ_FFMPEG_FROM_AVCODEC)
    KQ_FFMPEG_AVUTIL_SLOTS(KQ_FFMPEG_FROM_AVUTIL)
#undef KQ_FFMPEG_FROM_AVCODEC
#undef KQ_FFMPEG_FROM_AVUTIL
#undef KQ_FFMPEG_RESOLVE
    table = api;
    filled = true;
  });
  return filled ? &table : nullptr;
}

std::optional<DecodedPicture> picture_from_frame(const av::Frame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return std::nullopt;
  if (frame.data[0] == nullptr || std::abs(frame.linesize[0]) < w) return std::nullopt;
  const int chroma_rows = (h + 1) / 2;
  const int chroma_pairs = w / 2;
  const bool planar = frame.format == av::kPixFmtYuv420p || frame.format == av::kPixFmtYuvj420p;
  if (planar) {
    if (frame.data[1] == nullptr || frame.data[2] == nullptr) return std::nullopt;
    if (std::abs(frame.linesize[1]) < (w + 1) / 2 || std::abs(frame.linesize[2]) < (w + 1) / 2) return std::nullopt;
  } else if (frame.format == av::kPixFmtNv12) {
    if (frame.data[1] == nullptr || std::abs(frame.linesize[1]) < w) return std::nullopt;
  } else {
    return std::nullopt;
  }

  DecodedPicture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  picture.linesize0 = picture.width;
  picture.linesize1 = picture.width;
  const std::size_t row = static_cast<std::size_t>(w);
  picture.plane0.resize(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::memcpy(picture.plane0.data() + row * y, row_of(frame.data[0], frame.linesize[0], y), row);
  }
  picture.plane1.assign(row * static_cast<std::size_t>(chroma_rows), 0);
  for (int y = 0; y < chroma_rows; ++y) {
    std::uint8_t* out = picture.plane1.data() + row * y;
    if (planar) {
      const std::uint8_t* u = row_of(frame.data[1], frame.linesize[1], y);
      const std::uint8_t* v = row_of(frame.data[2], frame.linesize[2], y);
      for (int x = 0; x < chroma_pairs; ++x) {
        out[2 * x] = u[x];
        out[2 * x + 1] = v[x];
      }
    } else {
      std::memcpy(out, row_of(frame.data[1], frame.linesize[1], y), row);
    }
  }
  return picture;
}

FfmpegDecoder::~FfmpegDecoder() {
  api_.av_frame_free(&frame_);
  api_.av_packet_free(&packet_);
  api_.avcodec_free_context(&context_);
}

std::optional<DecodedPicture> FfmpegDecoder::receive() {
  api_.av_frame_unref(frame_);
  if (api_.avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
  std::optional<DecodedPicture> picture = picture_from_frame(*frame_);
  api_.av_frame_unref(frame_);
  return picture;
}

std::optional<DecodedPicture> FfmpegDecoder::decode(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxPayloadBytes) return std::nullopt;
  api_.av_packet_unref(packet_);
  if (api_.av_new_packet(packet_, static_cast<int>(payload.size())) < 0) return std::nullopt;
  if (packet_->data == nullptr || packet_->size < static_cast<int>(payload.size())) {
    api_.av_packet_unref(packet_);
    return std::nullopt;
  }
  std::memcpy(packet_->data, payload.data(), payload.size());
  int sent = api_.avcodec_send_packet(context_, packet_);
  if (sent == av::kErrorAgain) {
    // The decoder's output is full: take a picture out, then the packet goes in again.
    std::optional<DecodedPicture> out = receive();
    if (out) held_ = std::move(out);
    sent = api_.avcodec_send_packet(context_, packet_);
  }
  api_.av_packet_unref(packet_);
  if (held_) {
    std::optional<DecodedPicture> out = std::move(held_);
    held_.reset();
    return out;
  }
  if (sent < 0) return std::nullopt;
  return receive();
}

Result<std::unique_ptr<FfmpegDecoder>> open_ffmpeg_decoder(std::uint8_t codec, const FfmpegApi* api) {
  if (api == nullptr) api = ffmpeg_api();
  if (api == nullptr) return make_error("No se encontró avcodec de OBS");
  for (const DecoderName& candidate : decoder_names(codec)) {
    const av::Codec* decoder = api->avcodec_find_decoder_by_name(candidate.name);
    if (decoder == nullptr) continue;
    av::CodecContext* context = api->avcodec_alloc_context3(decoder);
    if (context == nullptr) continue;
    av::Dictionary* options = nullptr;
    if (!candidate.hardware) {
      // A live picture must come out of the packet that carries it: slice threads only (frame
      // threads hold every picture back by about one frame per thread) and no reorder delay.
      (void)api->av_dict_set(&options, "threads", "0", 0);
      (void)api->av_dict_set(&options, "thread_type", "slice", 0);
      (void)api->av_dict_set(&options, "flags", "+low_delay", 0);
    }
    const int opened = api->avcodec_open2(context, decoder, candidate.hardware ? nullptr : &options);
    if (options != nullptr) api->av_dict_free(&options);
    if (opened < 0) {
      api->avcodec_free_context(&context);
      continue;
    }
    av::Packet* packet = api->av_packet_alloc();
    av::Frame* frame = api->av_frame_alloc();
    if (packet == nullptr || frame == nullptr) {
      if (frame != nullptr) api->av_frame_free(&frame);
      if (packet != nullptr) api->av_packet_free(&packet);
      api->avcodec_free_context(&context);
      return make_error("Sin memoria para AVPacket/AVFrame");
    }
    auto made = std::make_unique<FfmpegDecoder>(*api, context, packet, frame);
    made->decoder_name = candidate.name;
    return made;
  }
  return make_error("FFmpeg sin decodificador funcional para " + codec_display_name(codec));
}

}  // namespace kq
