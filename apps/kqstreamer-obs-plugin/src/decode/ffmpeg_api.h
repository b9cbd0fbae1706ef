// The FFmpeg functions the plug-in decodes with, taken from the avcodec and avutil libraries
// that OBS itself loads; never linked. Only the leading members of AVPacket and AVFrame that
// the decoder reads are declared (checked against FFmpeg's headers by a test).
#pragma once

#include <cstdint>
#include <span>

namespace kq::av {

struct Codec;
struct CodecContext;
struct Dictionary;

struct Packet {  // AVPacket, leading members
  void* buf;
  std::int64_t pts;
  std::int64_t dts;
  std::uint8_t* data;
  int size;
};

inline constexpr int kNumDataPointers = 8;

struct Frame {  // AVFrame, leading members
  std::uint8_t* data[kNumDataPointers];
  int linesize[kNumDataPointers];
  std::uint8_t** extended_data;
  int width;
  int height;
  int nb_samples;
  int format;
};

inline constexpr int kPixFmtYuv420p = 0;
inline constexpr int kPixFmtYuvj420p = 12;
inline constexpr int kPixFmtNv12 = 23;
// Deeper 4:2:0 formats, little-endian samples in 16 bits (values as of avutil 57).
inline constexpr int kPixFmtYuv420p10le = 62;
inline constexpr int kPixFmtYuv420p12le = 123;
inline constexpr int kPixFmtP010le = 159;
inline constexpr int kPixFmtP016le = 170;
inline constexpr int kErrorAgain = -11;  // AVERROR(EAGAIN)

namespace fn {
using avcodec_find_decoder_by_name = const Codec* (*)(const char* name);
using avcodec_alloc_context3 = CodecContext* (*)(const Codec* codec);
using avcodec_open2 = int (*)(CodecContext* context, const Codec* codec, Dictionary** options);
using avcodec_free_context = void (*)(CodecContext** context);
using avcodec_send_packet = int (*)(CodecContext* context, const Packet* packet);
using avcodec_receive_frame = int (*)(CodecContext* context, Frame* frame);
using avcodec_flush_buffers = void (*)(CodecContext* context);
using av_packet_alloc = Packet* (*)();
using av_packet_free = void (*)(Packet** packet);
using av_packet_unref = void (*)(Packet* packet);
using av_new_packet = int (*)(Packet* packet, int size);
using av_frame_alloc = Frame* (*)();
using av_frame_free = void (*)(Frame** frame);
using av_frame_unref = void (*)(Frame* frame);
using av_dict_set = int (*)(Dictionary** dict, const char* key, const char* value, int flags);
using av_dict_free = void (*)(Dictionary** dict);
}  // namespace fn

}  // namespace kq::av

namespace kq {

#define KQ_FFMPEG_AVCODEC_SLOTS(X) \
  X(avcodec_find_decoder_by_name)  \
  X(avcodec_alloc_context3)        \
  X(avcodec_open2)                 \
  X(avcodec_free_context)          \
  X(avcodec_send_packet)           \
  X(avcodec_receive_frame)         \
  X(avcodec_flush_buffers)         \
  X(av_packet_alloc)               \
  X(av_packet_free)                \
  X(av_packet_unref)               \
  X(av_new_packet)
#define KQ_FFMPEG_AVUTIL_SLOTS(X) \
  X(av_frame_alloc)               \
  X(av_frame_free)                \
  X(av_frame_unref)               \
  X(av_dict_set)                  \
  X(av_dict_free)

struct FfmpegApi {
#define KQ_FFMPEG_FIELD(name) av::fn::name name = nullptr;
  KQ_FFMPEG_AVCODEC_SLOTS(KQ_FFMPEG_FIELD)
  KQ_FFMPEG_AVUTIL_SLOTS(KQ_FFMPEG_FIELD)
#undef KQ_FFMPEG_FIELD
};

// The module names tried for each library, in order.
std::span<const char* const> avcodec_module_names();
std::span<const char* const> avutil_module_names();

// A module already loaded under one of the names, else the first that loads; null when none.
// Modules found this way are never released.
void* find_ffmpeg_module(std::span<const char* const> names);
using FfmpegRawFn = void (*)();
// A function of a module found above; null when it has none of that name.
FfmpegRawFn ffmpeg_module_symbol(void* module, const char* name);

// The process's table: filled on the first call (once, even with concurrent first calls);
// null when a library or one of the 16 functions is missing, and then for good.
const FfmpegApi* ffmpeg_api();

}  // namespace kq
