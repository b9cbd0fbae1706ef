// Repeat pictures through the Linux encoder, judged by FFmpeg's own decoders: shared by the
// tests of each codec's repeats.
#pragma once

#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "encode/encoder.h"
#include "encode/hw_encoder.h"
#include "encode/svt_av1_encoder_linux.h"

namespace kq::testing_support {

// FFmpeg's decoder with every check on; any message at warning level or above, or any frame
// number gap it has to fill (reported at debug level only), counts as a fault.
inline std::mutex g_log_mutex;
inline std::vector<std::string>* g_log_faults = nullptr;

inline void collect_log(void* /*avcl*/, int level, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log_faults == nullptr) return;
  if (level <= AV_LOG_WARNING || std::strstr(text, "gap") != nullptr) g_log_faults->push_back(text);
}

struct Decoded {
  std::vector<std::vector<std::uint8_t>> pictures;  // Y, U and V rows, packed (10-bit: 2 bytes a sample)
  std::vector<std::string> faults;
};

inline Decoded decode_units(const std::vector<EncodedUnit>& units, std::uint8_t codec_index = kCodecH264) {
  Decoded out;
  const AVCodec* codec = codec_index == kCodecAv1    ? avcodec_find_decoder_by_name("libdav1d")
                         : codec_index == kCodecHevc ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                                     : avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CAREFUL | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_COMPLIANT;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_faults = &out.faults;
  }
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_DEBUG);
  av_log_set_callback(collect_log);
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->decode_error_flags != 0) out.faults.push_back("decode error flags");
      std::vector<std::uint8_t> px;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : (frame->width + 1) / 2;
        const int h = plane == 0 ? frame->height : (frame->height + 1) / 2;
        const int bytes = frame->format == AV_PIX_FMT_YUV420P10LE ? 2 : 1;  // per sample
        for (int y = 0; y < h; ++y) {
          const std::uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
          px.insert(px.end(), row, row + w * bytes);
        }
      }
      out.pictures.push_back(std::move(px));
      av_frame_unref(frame);
    }
  };
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    out.faults.push_back("avcodec_open2");
  } else {
    for (const EncodedUnit& unit : units) {
      if (unit.bytes.empty()) continue;
      av_new_packet(packet, static_cast<int>(unit.bytes.size()));
      std::memcpy(packet->data, unit.bytes.data(), unit.bytes.size());
      if (avcodec_send_packet(ctx, packet) < 0) out.faults.push_back("avcodec_send_packet");
      av_packet_unref(packet);
      receive();
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
  }
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(level);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_faults = nullptr;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

// One grey level over the whole picture.
inline Picture grey_picture(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  Picture p;
  p.width = w;
  p.height = h;
  p.stride = w * 4;
  p.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 4, level);
  return p;
}

// Smooth gradients with a bright square, moved by `n`.
inline Picture textured_picture(int w, int h, int n) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  const int sx = (n * 12) % (w - 64), sy = (n * 5) % (h - 64);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool square = x >= sx && x < sx + 64 && y >= sy && y < sy + 64;
      p[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 30 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = square ? 200 : static_cast<std::uint8_t>(((x ^ y) + n * 7) & 0xFF);
      p[3] = 255;
    }
  }
  Picture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  picture.stride = static_cast<std::uint32_t>(w) * 4;
  picture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(px));
  picture.serial = static_cast<std::uint64_t>(n) + 1;
  return picture;
}

// Runs of changing and still pictures at 30 fps (a key frame every 30): a still run across the
// key frame at 30 long enough for the frame number (4 bits with x264) to wrap, a still run with
// a forced key frame in it, changes across the key frame at 60, and a still end.
struct Tick {
  bool changes;
  bool force_key;
};
inline std::vector<Tick> ticks() {
  std::vector<Tick> out;
  auto add = [&](int count, bool changes) {
    for (int i = 0; i < count; ++i) out.push_back({changes, false});
  };
  add(4, true);
  add(41, false);
  add(5, true);
  add(8, false);
  out[53].force_key = true;
  add(7, true);
  add(12, false);
  return out;
}

// Longest wait of a test for the instance SVT-AV1's encoder opens ahead for the next key frame:
// about a second of processor time, many seconds on a machine busy with other encoders.
inline constexpr std::chrono::milliseconds kAv1InstanceOpenWithin{60'000};

// SVT-AV1's encoder with the instance for the next key frame open before each picture, as on a
// machine that keeps up with it: its key frames then follow the pictures and the requests, not
// the machine's speed. False (with a failure) when it does not open in time.
inline bool av1_next_key_instance_open(VideoEncoder& encoder) {
  if (svt_av1_next_key_instance_open(encoder, kAv1InstanceOpenWithin)) return true;
  ADD_FAILURE() << "the instance for the next key frame did not open within "
                << kAv1InstanceOpenWithin.count() / 1000 << " s";
  return false;
}

// Longest wait of a test's call for a unit SVT-AV1 is working on: a few milliseconds for a small
// picture, seconds beside other encoders on a busy machine.
inline constexpr std::chrono::milliseconds kAv1UnitWithin{30'000};

// SVT-AV1's encoder on a machine that keeps up with it: each call waits for the unit the library
// is working on, so which unit a call gives, and so the repeats and key frames that follow,
// depend on the pictures and the requests, not on the machine's speed.
inline Result<std::unique_ptr<VideoEncoder>> svt_av1_keeping_up(const EncoderParams& params) {
  SvtAv1TestHooks hooks;
  hooks.least_unit_wait = kAv1UnitWithin;
  return create_svt_av1_encoder(params, std::move(hooks));
}

// The library encoder of a codec; AV1's is SVT-AV1's, kept up with, whose instances opened
// ahead the tests wait for.
inline Result<std::unique_ptr<VideoEncoder>> library_encoder(const EncoderParams& params) {
  return params.codec == kCodecAv1 ? svt_av1_keeping_up(params) : create_hw_encoder(nullptr, params);
}

inline std::vector<EncodedUnit> encode_ticks(int w, int h, const char* repeats_mode,
                                             std::uint8_t codec = kCodecH264) {
  if (repeats_mode) {
    setenv("KQ_REPEAT_PICTURES", repeats_mode, 1);
  } else {
    unsetenv("KQ_REPEAT_PICTURES");
  }
  auto encoder = library_encoder({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                  static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                  30, 4, codec, false});
  unsetenv("KQ_REPEAT_PICTURES");
  std::vector<EncodedUnit> units;
  if (!encoder) {
    ADD_FAILURE() << encoder.error_text();
    return units;
  }
  Picture picture;
  int n = 0;
  for (const Tick& tick : ticks()) {
    if (tick.changes || picture.empty()) picture = textured_picture(w, h, n++);
    if (codec == kCodecAv1 && !av1_next_key_instance_open(**encoder)) return {};
    auto unit = (*encoder)->encode(picture, 0, tick.force_key, false, 1.0f);
    if (!unit) {
      ADD_FAILURE() << unit.error_text();
      return {};
    }
    units.push_back(std::move(*unit));
  }
  return units;
}

// The encoder's stream with repeats decodes without a fault, every repeat shows exactly the
// picture before it, and every picture of the library decodes close to the same picture of the
// library's own stream (the same encoder with the repeats left out): two runs of x264 or x265
// differ a little on a busy machine (their row-level rate control follows their threads'
// timing), while a picture decoded from the wrong reference or out of order differs a lot.
inline void expect_still_pictures_repeated_exactly(std::uint8_t codec, std::size_t most_repeat_bytes) {
  constexpr int kW = 640, kH = 360;  // 23 macroblock rows, 11.25 rows of 32: a cropped picture
  const std::vector<Tick> plan = ticks();
  const std::vector<EncodedUnit> with = encode_ticks(kW, kH, nullptr, codec);
  const std::vector<EncodedUnit> own = encode_ticks(kW, kH, "omit", codec);
  ASSERT_EQ(with.size(), plan.size());
  ASSERT_EQ(own.size(), plan.size());

  // Where the library's own stream has no unit, the other has a repeat.
  std::vector<bool> repeated(plan.size());
  std::vector<EncodedUnit> library_units;
  int repeats_before_key = 0;
  for (size_t t = 0; t < plan.size(); ++t) {
    SCOPED_TRACE("tick " + std::to_string(t));
    ASSERT_FALSE(with[t].bytes.empty());
    repeated[t] = own[t].bytes.empty();
    if (repeated[t]) {
      EXPECT_FALSE(plan[t].changes);
      EXPECT_FALSE(with[t].key_frame);
      EXPECT_LT(with[t].bytes.size(), most_repeat_bytes);
      if (t < 30) ++repeats_before_key;
    } else {
      library_units.push_back(own[t]);
    }
    EXPECT_EQ(with[t].key_frame, t == 0 || t == 30 || t == 53 || t == 60);
    EXPECT_EQ(own[t].key_frame, with[t].key_frame);
  }
  EXPECT_GE(repeats_before_key, 16) << "the frame number (H.264, 4 bits) wraps inside the first still run";
  EXPECT_TRUE(repeated[44]) << "repeats resume after the key frame at 30";
  EXPECT_TRUE(repeated[plan.size() - 1]);

  const Decoded decoded = decode_units(with, codec);
  const Decoded reference = decode_units(library_units, codec);
  EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
  EXPECT_TRUE(reference.faults.empty()) << reference.faults.front();
  ASSERT_EQ(decoded.pictures.size(), plan.size());
  ASSERT_EQ(reference.pictures.size(), library_units.size());
  size_t next_library = 0;
  for (size_t t = 0; t < plan.size(); ++t) {
    if (repeated[t]) {
      EXPECT_TRUE(decoded.pictures[t] == decoded.pictures[t - 1]) << "repeat at tick " << t;
    } else {
      const std::vector<std::uint8_t>& a = decoded.pictures[t];
      const std::vector<std::uint8_t>& b = reference.pictures[next_library++];
      ASSERT_EQ(a.size(), b.size());
      double sum = 0;
      for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
      EXPECT_LT(sum / static_cast<double>(a.size()), 1.5) << "library picture at tick " << t;
    }
  }
}

}  // namespace kq::testing_support

#endif  // !_WIN32
