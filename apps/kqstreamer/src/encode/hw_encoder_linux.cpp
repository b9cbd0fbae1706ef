// The Linux encoder: the graphics device's own encoder through FFmpeg where one opens (NVENC,
// VAAPI on a render node), otherwise FFmpeg's libx264 and libx265 or SVT-AV1 called directly
// (encode/svt_av1_encoder_linux.h), with the stream settings of the hardware encoder (mean and
// peak bit rate, a key frame every second, no B-frames, no look-ahead, forced IDR frames), fed
// by the picture converter. An unchanged H.264 or HEVC picture, once the library has refined it,
// goes out as a repeat of the previous picture (h264_repeat_pictures.h, hevc_repeat_pictures.h)
// instead of being encoded again. A library that refuses a picture, or is fed and gives no unit
// for 2 s, reports that it stopped answering (library_answers.h), so the pipeline replaces it.
// libx265 is run through its first pictures as it opens (their units thrown away), so the
// memory it takes for them is not taken while the stream runs.
#include "encode/hw_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "config/log.h"
#include "encode/encoder_rules.h"
#include "encode/h264_repeat_pictures.h"
#include "encode/hevc_repeat_pictures.h"
#include "encode/library_answers.h"
#include "encode/library_units.h"
#include "encode/nal_bits.h"
#include "encode/picture_converter_linux.h"
#include "encode/svt_av1_encoder_linux.h"

namespace kq {
namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

// The render nodes of the graphics devices (/dev/dri/renderD*), with their PCI vendor ids.
std::vector<RenderNode> render_nodes() {
  std::vector<RenderNode> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    RenderNode node{entry.path().string(), 0};
    std::ifstream vendor("/sys/class/drm/" + name + "/device/vendor");
    std::string text;
    if (vendor >> text) node.vendor_id = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    nodes.push_back(std::move(node));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const RenderNode& a, const RenderNode& b) { return a.path < b.path; });
  return nodes;
}

// A hardware encoder's trouble is written to the log once per encoder and device.
void log_encoder_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  // One line per encoder for each way it failed (to open, to encode), whatever the reason.
  const std::string key = line.substr(0, line.find(' ')) +
                          (line.find("no se pudo abrir") != std::string::npos ? " open" : " encode");
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said.insert(key).second) return;
  }
  write_log("[ENCODE] " + line);
}

// Settings of the graphics devices' encoders for the same stream: lowest latency, no B-frames,
// the rate control of the hardware encoder.
void set_hardware_options(AVCodecContext* ctx, const LibraryEncoder& library, std::uint8_t codec) {
  void* priv = ctx->priv_data;
  const bool vbr = encoder_rate_control(codec) == RateControl::PeakConstrainedVbr;
  if (library.library.find("_nvenc") != std::string::npos) {
    av_opt_set(priv, "preset", "p1", 0);
    av_opt_set(priv, "tune", "ull", 0);
    av_opt_set(priv, "rc", vbr ? "vbr" : "cbr", 0);
    av_opt_set_int(priv, "zerolatency", 1, 0);
    av_opt_set_int(priv, "delay", 0, 0);
    av_opt_set_int(priv, "forced-idr", 1, 0);
  } else {
    av_opt_set(priv, "rc_mode", vbr ? "VBR" : "CBR", 0);
    av_opt_set_int(priv, "async_depth", 1, 0);
  }
  if (codec == kCodecH264) av_opt_set(priv, "profile", "high", 0);
}

// Library settings for low latency. The presets are the slowest that still encode 1080p60 in
// real time on an ordinary desktop processor (see bench/encoder). For H.264 that is x264's
// fastest preset: on a busy 8-core machine "superfast" fell to 34-58 frames a second with
// game-like content while this one held 60 (bench/latency); the 8x8 transform keeps the
// stream's High profile.
void set_library_options(AVCodecContext* ctx, std::uint8_t codec, bool hdr_output) {
  void* priv = ctx->priv_data;
  switch (codec) {
    case kCodecH264:
      av_opt_set(priv, "preset", "ultrafast", 0);
      av_opt_set(priv, "tune", "zerolatency", 0);
      av_opt_set(priv, "profile", "high", 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      av_opt_set(priv, "x264-params", "scenecut=0:repeat-headers=1:8x8dct=1", 0);
      break;
    default:
      av_opt_set(priv, "preset", "ultrafast", 0);
      av_opt_set(priv, "tune", "zerolatency", 0);
      av_opt_set(priv, "profile", hdr_output ? "main10" : "main", 0);
      av_opt_set_int(priv, "forced-idr", 1, 0);
      // One picture at a time, in wavefront rows (the receiver decodes the rows in parallel
      // too), with the cheapest analysis x265 offers beyond its fastest preset. A second frame
      // thread kept the frame rate better on a busy machine, but held every picture back (56
      // against 25-30 ms to the receiver on a quiet one) and kept a picture inside the library
      // on a still screen, where repeats need it empty. Without temporal motion-vector
      // prediction a repeat picture of skipped blocks changes nothing the next picture
      // predicts from (hevc_repeat_pictures.h). See bench/latency.
      av_opt_set(priv, "x265-params",
                 "scenecut=0:open-gop=0:bframes=0:frame-threads=1:rc-lookahead=0:repeat-headers=1:"
                 "temporal-mvp=0:wpp=1:rd=1:min-cu-size=32:rdoq-level=0:psy-rd=0:psy-rdoq=0:aq-mode=0:"
                 "merange=16:weightp=0:strict-cbr=1:log-level=error",
                 0);
      break;
  }
}

// x265 takes the memory for a picture of its own (the picture, its reconstruction, its
// analysis) at each of its first four encodes, about 12 MB at 1280 x 720, and reuses them from
// then on. Touched for the first time, that memory cost 0.1-0.4 s of processor time per encode
// on a virtual machine, and beside a busy process per core such an encode held the encoding
// thread, and so the capture, for one to two seconds: on a still screen, whose repeats need
// no library, those encodes fall on the first changes of the stream. Encoding these pictures
// as the encoder opens takes that memory before the stream starts.
constexpr int kX265WarmUpPictures = 4;

class LibavEncoder final : public VideoEncoder {
 public:
  LibavEncoder(const EncoderParams& params, LibraryEncoder library)
      : params_(params), library_(std::move(library)) {}
  // The library is told the stream ends and gives back what it still holds before the context
  // is freed, so its threads and buffers end in order (as the hardware encoder is shut down).
  ~LibavEncoder() override {
    if (!opened_ || !packet_) return;
    if (avcodec_send_frame(ctx_.get(), nullptr) < 0) return;
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) >= 0) av_packet_unref(packet_.get());
  }
  LibavEncoder(const LibavEncoder&) = delete;
  LibavEncoder& operator=(const LibavEncoder&) = delete;

  Status open() {
    const bool hdr = encoder_hdr_output(params_.codec, params_.hdr);
    const AVCodec* codec = avcodec_find_encoder_by_name(library_.library.c_str());
    if (codec == nullptr) {
      return Error{"No hay codificador por hardware para " +
                   std::string(codec_display_name(params_.codec))};
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) return Error{"Sin memoria para el codificador"};

    const int fps = static_cast<int>(std::max<std::uint32_t>(params_.fps, 1));
    // 8-bit NV12 where the library takes it; libx265 reads planar 4:2:0 only.
    format_ = hdr ? ConvertedFormat::Yuv420p10
                  : (params_.codec == kCodecH264 || library_.hardware ? ConvertedFormat::Nv12
                                                                       : ConvertedFormat::Yuv420p);
    ctx_->width = static_cast<int>(params_.width);
    ctx_->height = static_cast<int>(params_.height);
    ctx_->pix_fmt = converted_av_format(format_);
    ctx_->time_base = AVRational{1, fps};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->sample_aspect_ratio = AVRational{1, 1};
    ctx_->gop_size = static_cast<int>(encoder_gop_frames(params_.fps));
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = encoder_mean_bitrate(params_.bitrate_mbps);
    // Peak-constrained VBR is capped at the peak rate; a constant-rate stream at its mean.
    if (encoder_rate_control(params_.codec) == RateControl::PeakConstrainedVbr) {
      ctx_->rc_max_rate = encoder_max_bitrate(params_.bitrate_mbps);
    } else if (params_.codec == kCodecHevc) {
      ctx_->rc_max_rate = ctx_->bit_rate;
    }
    ctx_->rc_buffer_size = static_cast<int>(ctx_->bit_rate);
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->color_primaries = hdr ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    ctx_->color_trc = hdr ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_BT709;
    ctx_->colorspace = hdr ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    // H.264: four slice threads finish a picture about as early as one per processor, for
    // less processor time (every slice thread adds work of its own); see bench/latency.
    ctx_->thread_count = params_.codec == kCodecH264
                             ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))
                             : 0;
    if (library_.hardware) {
      ctx_->thread_count = 0;
      set_hardware_options(ctx_.get(), library_, params_.codec);
      if (Status device = open_vaapi_frames(); !device) return device;
    } else {
      set_library_options(ctx_.get(), params_.codec, hdr);
    }

    int rc = avcodec_open2(ctx_.get(), codec, nullptr);
    if (rc < 0) return make_error("avcodec_open2", av_error_text(rc));
    opened_ = true;

    frame_->format = converted_av_format(format_);
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    frame_->color_range = ctx_->color_range;
    frame_->color_primaries = ctx_->color_primaries;
    frame_->color_trc = ctx_->color_trc;
    frame_->colorspace = ctx_->colorspace;
    rc = av_frame_get_buffer(frame_.get(), 0);
    if (rc < 0) return make_error("av_frame_get_buffer", av_error_text(rc));
    if (library_.library == "libx265") {
      if (Status warmed = warm_up(kX265WarmUpPictures); !warmed) return warmed;
    }

    // KQ_REPEAT_PICTURES=off encodes every picture; =omit (tests) leaves a repeat's unit empty,
    // so the stream is the library's own.
    const char* repeats = std::getenv("KQ_REPEAT_PICTURES");
    repeats_on_ = (library_.library == "libx264" || library_.library == "libx265") &&
                  !(repeats && std::strcmp(repeats, "off") == 0);
    repeats_omitted_ = repeats && std::strcmp(repeats, "omit") == 0;
    return ok_status();
  }

  // Encodes `pictures` blank pictures (every sample zero) and throws their units away. The stream's first picture
  // is a key frame all the same (frame_index_ is still 0), which starts the stream anew.
  Status warm_up(int pictures) {
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? frame_->height : (frame_->height + 1) / 2;
      std::memset(frame_->data[plane], 0, static_cast<std::size_t>(frame_->linesize[plane]) * rows);
    }
    for (int i = 0; i < pictures; ++i) {
      frame_->pict_type = AV_PICTURE_TYPE_NONE;
      frame_->pts = pts_base_++;
      int rc = avcodec_send_frame(ctx_.get(), frame_.get());
      if (rc < 0) return make_error("avcodec_send_frame", av_error_text(rc));
      while ((rc = avcodec_receive_packet(ctx_.get(), packet_.get())) >= 0) {
        av_packet_unref(packet_.get());
      }
      if (rc != AVERROR(EAGAIN)) return make_error("avcodec_receive_packet", av_error_text(rc));
    }
    return ok_status();
  }

  const EncoderParams& params() const override { return params_; }
  bool stopped_answering() const override { return answers_.stopped(); }

  // A VAAPI encoder takes pictures in the device's memory: a pool of NV12 surfaces on the
  // render node, each converted picture uploaded into one.
  Status open_vaapi_frames() {
    if (library_.library.find("_vaapi") == std::string::npos) return ok_status();
    AVBufferRef* device = nullptr;
    int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, library_.device.c_str(), nullptr, 0);
    if (rc < 0) return make_error("av_hwdevice_ctx_create", av_error_text(rc));
    hw_device_.reset(device);
    hw_frames_.reset(av_hwframe_ctx_alloc(hw_device_.get()));
    if (!hw_frames_) return Error{"Sin memoria para el codificador"};
    auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = ctx_->width;
    frames->height = ctx_->height;
    frames->initial_pool_size = 4;
    rc = av_hwframe_ctx_init(hw_frames_.get());
    if (rc < 0) return make_error("av_hwframe_ctx_init", av_error_text(rc));
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    ctx_->hw_frames_ctx = av_buffer_ref(hw_frames_.get());
    if (ctx_->hw_frames_ctx == nullptr) return Error{"Sin memoria para el codificador"};
    return ok_status();
  }

  // The frame handed to the library: the converted one, or its copy in the device's memory.
  Result<AVFrame*> library_frame() {
    if (!hw_frames_) return frame_.get();
    if (!hw_frame_) hw_frame_.reset(av_frame_alloc());
    if (!hw_frame_) return Error{"Sin memoria para el codificador"};
    av_frame_unref(hw_frame_.get());
    int rc = av_hwframe_get_buffer(hw_frames_.get(), hw_frame_.get(), 0);
    if (rc < 0) return make_error("av_hwframe_get_buffer", av_error_text(rc));
    rc = av_hwframe_transfer_data(hw_frame_.get(), frame_.get(), 0);
    if (rc < 0) return make_error("av_hwframe_transfer_data", av_error_text(rc));
    return hw_frame_.get();
  }

  // Every unit of the library goes through the repeat maker on its way out. A still
  // picture is left to the library until one of its units for it is small (nothing left to
  // refine) or after a few encodes; repeats follow from then on.
  void take_for_repeats(EncodedUnit& unit, bool this_still_picture) {
    if (unit.key_frame) repeated_since_key_ = false;
    const Status taken =
        params_.codec == kCodecHevc ? hevc_repeats_.take(unit.bytes) : repeats_.take(unit.bytes);
    if (!taken) {
      // H.264 frame numbers or HEVC picture order counts after repeats could not be moved on:
      // a key frame mends the stream.
      repair_key_ = repeated_since_key_;
      return;
    }
    units_.went_out(unit, this_still_picture);
  }

  // Moves every finished access unit into the ready list.
  Status drain() {
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return ok_status();
      if (rc < 0) return make_error("avcodec_receive_packet", av_error_text(rc));
      EncodedUnit unit;
      unit.bytes.assign(packet_->data, packet_->data + packet_->size);
      // x265 pads every picture to the asked rate with filler data once its buffer is full:
      // a still screen would cost the whole rate, and its units would never be small enough
      // to show that the picture is refined.
      if (params_.codec == kCodecHevc) drop_hevc_filler_data(unit.bytes);
      unit.key_frame = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ||
                       is_keyframe(params_.codec, unit.bytes);
      av_packet_unref(packet_.get());
      if (pending_ > 0) --pending_;
      answers_.answered();
      units_.finished(std::move(unit));
    }
  }

  Result<EncodedUnit> encode(const Picture& picture, std::int64_t /*timestamp_100ns*/,
                             bool force_key_frame, bool letterbox, float sdr_white) override {
    // The capture's unchanged picture (same storage, same serial) was converted last time:
    // the converted frame is encoded again as it is.
    const void* storage = picture.pixels ? static_cast<const void*>(picture.pixels.get())
                                         : picture.native.get();
    const ConvertedPicture wanted{storage, picture.serial, letterbox, sdr_white};
    int rc = 0;
    const bool unchanged = picture.serial != 0 && wanted == converted_;
    if (!unchanged) {
      const ConvertedPicture previous = converted_;
      converted_ = ConvertedPicture{};
      // The library may still hold the previous frame's buffer; writing into it would change a
      // picture not yet encoded, so a held buffer is swapped for a fresh one first.
      rc = av_frame_make_writable(frame_.get());
      if (rc < 0) return make_error("av_frame_make_writable", av_error_text(rc));
      ConvertTarget target{format_, params_.width, params_.height, frame_->data, frame_->linesize};
      // Only the changed rows when the frame holds the picture they changed from.
      const bool changed_only = picture.base_serial != 0 && previous.serial == picture.base_serial &&
                                previous.letterbox == letterbox && previous.sdr_white == sdr_white;
      if (Status done = converter_.convert(picture, target, letterbox, sdr_white, changed_only);
          !done) {
        return done.error();
      }
      converted_ = wanted;
    }

    const auto gop = static_cast<std::int64_t>(encoder_gop_frames(params_.fps));
    const bool key = force_key_frame || repair_key_ || frame_index_ % gop == 0;
    repair_key_ = false;
    if (!unchanged || key) units_.picture_changed();
    const bool hevc = params_.codec == kCodecHevc;
    if (repeats_on_ && unchanged && !key && units_.settled() && units_.empty() && pending_ == 0 &&
        (hevc ? hevc_repeats_.ready() : repeats_.ready())) {
      ++frame_index_;
      repeated_since_key_ = true;
      if (repeats_omitted_) return EncodedUnit{};
      auto repeat = hevc ? hevc_repeats_.repeat() : repeats_.repeat();
      if (!repeat) return repeat.error();
      return EncodedUnit{std::move(*repeat), false};
    }
    auto sent = library_frame();
    if (!sent) return sent.error();
    (*sent)->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    (*sent)->pts = pts_base_ + frame_index_++;
    rc = avcodec_send_frame(ctx_.get(), *sent);
    if (rc < 0) {
      answers_.refused();
      return make_error("avcodec_send_frame", av_error_text(rc));
    }
    ++pending_;
    units_.sent(unchanged && !key);
    answers_.fed();
    // Some libraries finish a picture on their own threads: wait for it a bounded time, so a
    // stuck library costs one frame interval, never the thread.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(encoder_sample_duration_100ns(params_.fps) / 10);
    for (;;) {
      if (Status drained = drain(); !drained) return drained.error();
      if (!units_.empty() || pending_ == 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // A library fed pictures that gave no unit for the whole limit is replaced.
    if (answers_.check()) return Error{library_silent_text()};
    // One access unit per call; one held back by the library arrives with a later call.
    if (units_.empty()) return EncodedUnit{};
    LibraryUnits::Next next = units_.take();
    if (repeats_on_) take_for_repeats(next.unit, next.still);
    return std::move(next.unit);
  }

 private:
  EncoderParams params_;
  LibraryEncoder library_;
  bool opened_ = false;
  ConvertedFormat format_ = ConvertedFormat::Nv12;
  std::unique_ptr<AVCodecContext, ContextFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVBufferRef, BufferUnref> hw_device_;
  std::unique_ptr<AVBufferRef, BufferUnref> hw_frames_;
  std::unique_ptr<AVFrame, FrameFree> hw_frame_;
  PictureConverter converter_;
  // What the frame holds now.
  ConvertedPicture converted_;
  LibraryUnits units_;
  LibraryAnswers answers_;
  std::int64_t frame_index_ = 0;
  std::int64_t pts_base_ = 0;  // the pictures fed before the stream (warm_up)
  std::int64_t pending_ = 0;  // pictures sent whose access unit has not come back yet
  H264RepeatPictures repeats_;
  HevcRepeatPictures hevc_repeats_;
  bool repeats_on_ = false;
  bool repeats_omitted_ = false;
  bool repeated_since_key_ = false;
  bool repair_key_ = false;
};

// The encoders this build can open: FFmpeg's, and SVT-AV1, which is linked directly.
bool library_offered(std::string_view name) {
  return name == kSvtAv1LibraryName ||
         avcodec_find_encoder_by_name(std::string(name).c_str()) != nullptr;
}

void quiet_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> create_hw_encoder(const std::shared_ptr<GpuDevice>& /*device*/,
                                                        const EncoderParams& params) {
  quiet_library_logs();
  if (params.width == 0 || params.height == 0) return Error{"Tamaño de salida no válido"};
  // HDR output is the software encoder's alone (10-bit planar input).
  std::vector<LibraryEncoder> candidates = library_encoder_candidates(
      params.codec, encoder_hdr_output(params.codec, params.hdr) ? std::vector<RenderNode>{} : render_nodes(),
      library_offered);
  if (candidates.empty()) {
    return Error{"No hay codificador por hardware para " + std::string(codec_display_name(params.codec))};
  }
  const LibraryEncoderOpener open = [params](const LibraryEncoder& library)
      -> Result<std::unique_ptr<VideoEncoder>> {
    if (library.library == kSvtAv1LibraryName) return create_svt_av1_encoder(params);
    auto encoder = std::make_unique<LibavEncoder>(params, library);
    if (Status opened = encoder->open(); !opened) return opened.error();
    return std::unique_ptr<VideoEncoder>(std::move(encoder));
  };
  return open_library_encoder(candidates, open, log_encoder_once);
}

bool hw_encoder_available(std::uint8_t codec) {
  return !library_encoder_candidates(codec, render_nodes(), library_offered).empty();
}

}  // namespace kq
