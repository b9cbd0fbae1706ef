#include "decode/ffmpeg_decoder.h"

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
  // FFmpeg's own "av1" decoder only drives a hardware accelerator, which is never set up here:
  // without dav1d no AV1 picture would ever come out on a computer without CUVID.
  static constexpr DecoderName kAv1[] = {{"av1_cuvid", true}, {"libdav1d", false}, {"av1", false}};
  switch (codec) {
    case 0: return kHevc;
    case 1: return kH264;
    case 2: return kAv1;
    default: return {};
  }
}

// AVERROR_EOF: the decoder has given its last picture.
constexpr int kErrorEndOfStream = -541478725;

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

namespace {

// How a decoded frame's planes become the output planes.
struct FrameShape {
  bool planar = false;  // U and V in planes 1 and 2; else interleaved in plane 1
  bool p010 = false;    // 16-bit samples
  int shift = 0;        // left shift that puts a sample's bits at the top of 16
};

std::optional<FrameShape> shape_of(int format) {
  switch (format) {
    case av::kPixFmtYuv420p:
    case av::kPixFmtYuvj420p: return FrameShape{true, false, 0};
    case av::kPixFmtNv12: return FrameShape{false, false, 0};
    case av::kPixFmtYuv420p10le: return FrameShape{true, true, 6};
    case av::kPixFmtYuv420p12le: return FrameShape{true, true, 4};
    case av::kPixFmtP010le:
    case av::kPixFmtP016le: return FrameShape{false, true, 0};
    default: return std::nullopt;
  }
}

std::uint16_t sample16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void put16(std::uint8_t* p, unsigned value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

// One row of `count` samples to little-endian 16-bit samples shifted up by `shift`.
void copy_row16(std::uint8_t* out, const std::uint8_t* in, std::size_t count, int shift) {
  if (shift == 0) {
    std::memcpy(out, in, count * 2);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) put16(out + 2 * i, static_cast<unsigned>(sample16(in + 2 * i)) << shift);
}

}  // namespace

std::optional<DecodedPicture> picture_from_frame(const av::Frame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxPictureSide) || h > static_cast<int>(kMaxPictureSide)) {
    return std::nullopt;
  }
  const std::optional<FrameShape> shape = shape_of(frame.format);
  if (!shape) return std::nullopt;
  const int b = static_cast<int>(sample_bytes(shape->p010));
  if (frame.data[0] == nullptr || std::abs(frame.linesize[0]) < w * b) return std::nullopt;
  const int rows_uv = static_cast<int>(chroma_rows(static_cast<std::uint32_t>(h)));
  const int chroma_pairs = w / 2;
  if (shape->planar) {
    const int needed = (w + 1) / 2 * b;
    if (frame.data[1] == nullptr || frame.data[2] == nullptr) return std::nullopt;
    if (std::abs(frame.linesize[1]) < needed || std::abs(frame.linesize[2]) < needed) return std::nullopt;
  } else if (frame.data[1] == nullptr || std::abs(frame.linesize[1]) < w * b) {
    return std::nullopt;
  }

  DecodedPicture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  picture.p010 = shape->p010;
  const std::size_t row = static_cast<std::size_t>(w) * static_cast<std::size_t>(b);
  picture.linesize0 = static_cast<std::uint32_t>(row);
  picture.linesize1 = static_cast<std::uint32_t>(row);
  picture.plane0.resize(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::uint8_t* out = picture.plane0.data() + row * y;
    const std::uint8_t* in = row_of(frame.data[0], frame.linesize[0], y);
    if (shape->p010) copy_row16(out, in, static_cast<std::size_t>(w), shape->shift);
    else std::memcpy(out, in, row);
  }
  picture.plane1.assign(row * static_cast<std::size_t>(rows_uv), 0);
  for (int y = 0; y < rows_uv; ++y) {
    std::uint8_t* out = picture.plane1.data() + row * y;
    if (!shape->planar) {
      const std::uint8_t* in = row_of(frame.data[1], frame.linesize[1], y);
      if (shape->p010) copy_row16(out, in, static_cast<std::size_t>(w), shape->shift);
      else std::memcpy(out, in, row);
      continue;
    }
    const std::uint8_t* u = row_of(frame.data[1], frame.linesize[1], y);
    const std::uint8_t* v = row_of(frame.data[2], frame.linesize[2], y);
    for (int x = 0; x < chroma_pairs; ++x) {
      if (shape->p010) {
        put16(out + 4 * x, static_cast<unsigned>(sample16(u + 2 * x)) << shape->shift);
        put16(out + 4 * x + 2, static_cast<unsigned>(sample16(v + 2 * x)) << shape->shift);
      } else {
        out[2 * x] = u[x];
        out[2 * x + 1] = v[x];
      }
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
  const int received = api_.avcodec_receive_frame(context_, frame_);
  if (received < 0) {
    // No picture yet (again) or none any more (end of stream) is not a failure.
    if (received != av::kErrorAgain && received != kErrorEndOfStream) failed_ = true;
    return std::nullopt;
  }
  std::optional<DecodedPicture> picture = picture_from_frame(*frame_);
  api_.av_frame_unref(frame_);
  return picture;
}

std::optional<DecodedPicture> FfmpegDecoder::decode(std::span<const std::uint8_t> payload) {
  // An empty frame holds nothing later frames could refer to. Any other counts as lost until
  // its packet is in.
  lost_frame_ = !payload.empty();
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
  // Refused again (the output still full) loses only this frame; any other refusal is an error.
  if (sent < 0 && sent != av::kErrorAgain) failed_ = true;
  lost_frame_ = sent < 0;
  if (held_) {
    // Taken out before this packet was offered: made of frames that all went in.
    std::optional<DecodedPicture> out = std::move(held_);
    held_.reset();
    return out;
  }
  if (sent < 0) return std::nullopt;
  return receive();
}

bool FfmpegDecoder::flush() {
  if (failed_) return false;
  api_.avcodec_flush_buffers(context_);
  held_.reset();
  lost_frame_ = false;
  return true;
}

Result<std::unique_ptr<FfmpegDecoder>> open_ffmpeg_decoder(std::uint8_t codec, const FfmpegApi* api,
                                                           MissingDecoders* missing) {
  if (api == nullptr) {
    api = ffmpeg_api();
    if (missing == nullptr) missing = &process_missing_decoders();
  }
  if (api == nullptr) return make_error("No se encontró avcodec de OBS");
  for (const DecoderName& candidate : decoder_names(codec)) {
    const bool remembered = candidate.hardware && missing != nullptr;
    if (remembered && missing->missing(candidate.name)) continue;
    const av::Codec* decoder = api->avcodec_find_decoder_by_name(candidate.name);
    if (decoder == nullptr) {
      if (remembered) missing->note(candidate.name);
      continue;
    }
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
      if (remembered) missing->note(candidate.name);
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
