#include "session/video_pipeline.h"

#include <utility>

#include "capture/output_size.h"

namespace kq {
namespace {

constexpr PictureSize kWindowSizeBeforeFirstFrame{1920, 1080};
constexpr float kWindowSdrWhite = 3.0f;
constexpr std::int64_t kReopenPauseUs = 80'000;
// An encoder that stopped answering is replaced at most this often.
constexpr std::int64_t kReplaceStoppedEncoderPauseUs = 5'000'000;

// Encoders divide by their frame rate; a rate of 0 is made 1 before it reaches one.
std::uint32_t encoder_fps(std::uint32_t fps) { return fps == 0 ? 1 : fps; }

}  // namespace

bool hdr_wish(const std::string& hdr_mode, bool start_decision) {
  if (hdr_mode == "hdr") return true;
  if (hdr_mode == "sdr") return false;
  return start_decision;
}

VideoPipeline::VideoPipeline(PipelineHost& host, VideoPlatform& platform, PacingClock& clock)
    : host_(host), platform_(platform), clock_(clock) {}

Status VideoPipeline::run() {
  if (Status started = start(); !started) return started;
  do {
    tick();
  } while (!host_.stop_requested());
  // The session ends: the encoder (a limited hardware resource) and the curtain go at once.
  encoder_.reset();
  curtain_.reset();
  return ok_status();
}

Status VideoPipeline::start() {
  settings_ = host_.settings();
  PictureSize source;
  if (!settings_.window_capture) {
    if (settings_.hdr_mode == "hdr") {
      start_hdr_ = true;
    } else if (settings_.hdr_mode == "auto") {
      start_hdr_ = platform_.probe_hdr(settings_.monitor_index);
      host_.log(std::string("[HDR AUTO] Detección inicial: ") +
                (start_hdr_ ? "HDR real (10-bit PQ)" : "SDR (8-bit, sin HDR)"));
    }
    auto opened = platform_.open_monitor(settings_.monitor_index, start_hdr_);
    if (!opened) return opened.error();
    monitor_ = std::move(*opened);
    source = monitor_->size();
    hdr_capture_ = start_hdr_ && monitor_->hdr();
  } else {
    const auto target =
        platform_.find_window(settings_.target_window_exe, settings_.target_window_title);
    if (!target) return Error{"No se encontró la ventana del juego para capturar con WGC"};
    auto opened = platform_.open_window(target->hwnd, settings_.fps);
    if (!opened) return make_error("WGC start", opened.error_text());
    window_ = std::move(*opened);
    source = kWindowSizeBeforeFirstFrame;
  }

  const PictureSize out = output_size(settings_.resolution, source.width, source.height);
  EncoderParams params{source.width, source.height, out.width, out.height,
                       encoder_fps(settings_.fps), settings_.bitrate_mbps, settings_.codec,
                       hdr_capture_};
  auto encoder = platform_.create_encoder(params);
  if (!encoder) return encoder.error();
  encoder_ = std::move(*encoder);

  auto fallback = platform_.create_privacy_fallback(out);
  if (!fallback) return fallback.error();
  fallback_ = std::move(*fallback);
  // Without the drawn curtain the framed fallback stands in; said once in the log.
  if (auto curtain = platform_.create_privacy_curtain(out); curtain) {
    curtain_ = std::move(*curtain);
  } else {
    log_curtain_failure(curtain.error_text());
  }

  start_us_ = clock_.now_us();
  stats_.emplace(start_us_);
  schedule_.emplace(start_us_);
  return ok_status();
}

void VideoPipeline::tick() {
  settings_ = host_.settings();
  host_.refresh_media_targets();
  const bool wish = hdr_wish(settings_.hdr_mode, start_hdr_);
  const bool privacy = host_.privacy();

  std::optional<Picture> picture;
  if (privacy) {
    const float t = static_cast<float>(static_cast<double>(clock_.now_us() - start_us_) / 1e6);
    picture = curtain_picture(t);
  } else if (monitor_) {
    picture = desktop_picture(wish);
  } else {
    picture = window_picture();
  }

  bool tick_hdr = hdr_capture_ && wish;
  if (picture) {
    tick_hdr = picture->hdr;
    encode(*picture, privacy);
    picture.reset();
  }

  if (stats_->due(clock_.now_us())) write_stats(tick_hdr, privacy);

  const std::int64_t deadline =
      schedule_->advance(clock_.now_us(), frame_interval_us(settings_.fps));
  wait_for_deadline(clock_, deadline);
}

std::optional<Picture> VideoPipeline::desktop_picture(bool wish) {
  switch (monitor_->grab(kept_)) {
    case MonitorCapture::Grab::New:
      if (kept_.empty()) return std::nullopt;
      kept_.hdr = kept_.format == PixelFormat::Rgba16F && wish;
      return kept_;
    case MonitorCapture::Grab::Unchanged:
      if (kept_.empty()) return std::nullopt;
      kept_.hdr = hdr_capture_ && wish;
      return kept_;
    case MonitorCapture::Grab::Failed:
      break;
  }
  clock_.sleep_us(kReopenPauseUs);
  auto reopened = platform_.open_monitor(settings_.monitor_index, wish);
  if (reopened) monitor_ = std::move(*reopened);
  return std::nullopt;
}

std::optional<Picture> VideoPipeline::window_picture() {
  if (window_->closed()) {
    const auto target =
        platform_.find_window(settings_.target_window_exe, settings_.target_window_title);
    if (target) {
      auto opened = platform_.open_window(target->hwnd, settings_.fps);
      if (opened) window_ = std::move(*opened);
    }
  }
  Picture picture;
  if (!window_->newest_picture(picture) || picture.empty()) return std::nullopt;
  picture.hdr = picture.format != PixelFormat::Bgra8 && settings_.hdr_passthrough;
  return picture;
}

std::optional<Picture> VideoPipeline::curtain_picture(float t) {
  const EncoderParams& current = encoder_->params();
  const PictureSize out =
      output_size(settings_.resolution, current.source_width, current.source_height);
  Picture picture = fallback_;
  if (curtain_) {
    auto drawn = curtain_->render(out, t);
    if (drawn) {
      picture = std::move(*drawn);
    } else {
      log_curtain_failure(drawn.error_text());
    }
  }
  picture.hdr = false;
  return picture;
}

void VideoPipeline::log_curtain_failure(const std::string& text) {
  if (curtain_failure_logged_) return;
  curtain_failure_logged_ = true;
  host_.log("[PRIVACIDAD] Cortina no disponible, se muestra el cuadro simple: " + text);
}

void VideoPipeline::encode(Picture& picture, bool privacy) {
  PictureSize out;
  if (privacy) {
    const EncoderParams& current = encoder_->params();
    out = output_size(settings_.resolution, current.source_width, current.source_height);
  } else {
    out = output_size(settings_.resolution, picture.width, picture.height);
    const EncoderParams wanted{picture.width, picture.height, out.width, out.height,
                               encoder_fps(settings_.fps), settings_.bitrate_mbps,
                               settings_.codec, picture.hdr};
    if (encoder_needs_rebuild(encoder_->params(), wanted)) {
      auto rebuilt = platform_.create_encoder(wanted);
      if (rebuilt) encoder_ = std::move(*rebuilt);
    }
  }

  // An encoder that stopped answering costs its whole time limit at every call: it is never fed
  // again; while its replacement waits for the pause, the pictures are dropped.
  if (encoder_->stopped_answering() && !replace_stopped_encoder()) return;

  // A picture whose frame the queue cannot take now is not encoded (frame_admission.h).
  if (!admission_.admit(host_.queue_has_room())) return;
  const bool force_key = admission_.key_frame(host_.take_keyframe_request());
  const std::int64_t now = clock_.now_us();
  const bool letterbox = settings_.ultrawide_fit == "bars";
  const float sdr_white = monitor_ ? monitor_->sdr_white() : kWindowSdrWhite;
  auto unit = encoder_->encode(picture, (now - start_us_) * 10, force_key, letterbox, sdr_white);
  if (!unit) {
    if (frame_no_ == 0) {
      host_.log("[ENCODE] Error: " + unit.error_text());
      host_.report_error("Codificador: " + unit.error_text());
      frame_no_ = 1;
    }
    return;
  }
  admission_.encoded();
  // The encoder held the picture back; its access unit comes with a later call.
  if (unit->bytes.empty()) return;
  ++frame_no_;
  EncodedFrame frame;
  frame.flags = encoded_frame_flags(unit->key_frame, picture.hdr, settings_.codec, privacy);
  frame.payload = std::move(unit->bytes);
  frame.timestamp_us = static_cast<std::uint64_t>(clock_.now_us() - start_us_);
  frame.frame_no = frame_no_;
  frame.width = static_cast<std::uint16_t>(out.width);
  frame.height = static_cast<std::uint16_t>(out.height);
  frame.codec = settings_.codec;
  // A frame that never reaches the receivers leaves a hole in the pictures the later ones
  // predict from: a receiver's decoder shows wrong pictures from then on (an HEVC decoder fills
  // a missing picture with grey), and on a still screen the repeats that follow would carry
  // the wrong one until the next key frame. The next picture encoded is a key frame, so the
  // stream is whole again with the picture the screen shows then.
  const bool queued = host_.send_frame(std::move(frame));
  admission_.offered(queued);
  if (queued) stats_->count_frame();
}

bool VideoPipeline::replace_stopped_encoder() {
  const std::int64_t now = clock_.now_us();
  if (last_replacement_us_ && now - *last_replacement_us_ < kReplaceStoppedEncoderPauseUs) {
    return false;
  }
  last_replacement_us_ = now;
  auto replacement = platform_.create_encoder(encoder_->params());
  if (!replacement) {
    host_.log("[ENCODE] El codificador no respondió y no se pudo crear otro: " +
              replacement.error_text());
    return false;
  }
  encoder_ = std::move(*replacement);
  admission_.owe_key_frame();
  host_.log("[ENCODE] El codificador no respondió: se creó otro, que sigue con un cuadro clave");
  return true;
}

void VideoPipeline::write_stats(bool tick_hdr, bool privacy) {
  const std::int64_t now = clock_.now_us();
  const WindowFigures figures = stats_->close(now, host_.take_sent_bytes());
  const EncoderParams& current = encoder_->params();
  const PictureSize out =
      output_size(settings_.resolution, current.source_width, current.source_height);
  PipelineStats stats;
  stats.fps = figures.fps;
  stats.width = out.width;
  stats.height = out.height;
  stats.bitrate_mbps = figures.bitrate_mbps;
  stats.codec = settings_.codec;
  stats.hdr = settings_.codec == kCodecHevc && tick_hdr;
  stats.window_capture = settings_.window_capture;
  stats.privacy = privacy;
  stats.connected_peer = settings_.target_peer_ip;
  stats.dropped_frames = admission_.dropped();
  host_.publish_stats(stats);
}

}  // namespace kq
