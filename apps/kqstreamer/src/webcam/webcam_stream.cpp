/*
 * Runs one webcam stream on the calling thread. WebcamStream reads the settings once, opens the
 * camera and then the encoder device, and loops reading pictures until the stop flag is set. Each
 * read carries a pacing callback, so the source copies only the pictures the WebcamPacer takes.
 * Taken pictures go to an encoder built from the camera's picture size, and then through
 * WebcamDelivery to the current targets. Failed reads and losses drop the camera, which the loop
 * reopens after waits. Each outside dependency comes from WebcamStreamEnv, with the program's own
 * used wherever a member is empty.
 */
#include "webcam/webcam_stream.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "config/log.h"
#include "kq/proto/media.h"
#include "net/media_sender_thread.h"
#include "encode/hw_encoder.h"
#include "capture/picture_upload.h"
#include "webcam/webcam_platform.h"

namespace kq {
namespace {

class SteadyMediaClock final : public MediaClock {
 public:
  std::int64_t now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // This only yields the thread and never sleeps.
  void pause() override { std::this_thread::yield(); }
};

// Sleeps `ms` in short steps; false when the stop flag was set meanwhile.
bool wait_unless_stopped(const StopFlag& stop, std::int64_t ms) {
  // The wait is cut into steps of at most 50 ms, so a stop is noticed within one step.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop.is_set()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(50)));
  }
  return false;
}

class WebcamStream {
 public:
  // Initialization follows declaration order: steady_ comes before clock_, and links_ before
  // delivery_. links_ owns TCP links only when the env gives none, and stays null otherwise.
  WebcamStream(const StopFlag& stop, const MediaTargets& targets, const WebcamStreamEnv& env)
      : stop_(stop), targets_(targets), env_(env),
        clock_(env.clock != nullptr ? *env.clock : steady_),
        links_(env.links != nullptr ? nullptr : make_tcp_webcam_links(kWebcamTcpPort)),
        delivery_(env.links != nullptr ? *env.links : *links_, clock_) {}

  void run() {
    settings_ = webcam_stream_settings(env_.settings ? env_.settings() : config_snapshot());
    // The camera is opened before the device, so a missing camera stops the stream before any
    // device is created.
    auto camera = open_camera();
    if (!camera) return stopped(camera.error_text());
    camera_ = std::move(camera->source);
    log_started(camera->name);

    auto device = env_.open_device ? env_.open_device() : open_webcam_device();
    if (!device) return stopped(device.error_text());
    device_ = std::move(*device);

    WebcamPacer pacer(webcam_interval_ns(settings_.fps));
    // Encoder and frame timestamps are measured from this point.
    start_ns_ = clock_.now_ns();
    std::uint32_t failures = 0;
    CameraPicture picture;
    // Pictures that come sooner than the stream's rate are dropped before any copy.
    const std::function<bool()> wanted = [&] { return pacer.take(clock_.now_ns()); };
    while (!stop_.is_set()) {
      // camera_ is null only after a loss, so the camera is reopened first, or the loop ends once
      // the session stops.
      if (!camera_ && !reopen_camera()) break;
      const CameraRead read = camera_->read(picture, wanted);
      switch (read.status) {
        case CameraReadStatus::picture:
          failures = 0;
          // A false result means no encoder could ever be made, so the stream ends at once.
          if (!send_picture(picture)) return;
          break;
        case CameraReadStatus::nothing:
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          break;
        case CameraReadStatus::failed:
          // With the default of 50 and a 20 ms pause after each failure, about a second of
          // consecutive failed reads counts as a loss. Any picture resets the count.
          if (++failures >= env_.failures_until_lost) {
            lose_camera(read.error);
            failures = 0;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          break;
        case CameraReadStatus::lost:
          lose_camera(read.error);
          failures = 0;
          break;
      }
    }
    // Closes every receiver link once the session has stopped.
    delivery_.close_all();
  }

 private:
  Result<OpenedCamera> open_camera() {
    return env_.open_camera ? env_.open_camera(settings_) : open_system_camera(settings_);
  }

  void log(const std::string& line) {
    if (env_.log) {
      env_.log(line);
    } else {
      write_log(line);
    }
  }

  // Reasons may carry a camera's name, which the device itself reports: one log line each.
  void stopped(const std::string& reason) { log("[WEBCAM] Detenida: " + log_safe(reason, 400)); }

  void log_started(const std::string& name) {
    log("[WEBCAM] Iniciando '" + log_safe(name) + "' -> " + std::to_string(settings_.width) + "x" +
        std::to_string(settings_.height) + " @ " + std::to_string(settings_.fps) + " fps");
  }

  void lose_camera(const std::string& reason) {
    camera_.reset();
    // With the default 2000 ms, the log line says every 2 s.
    log("[WEBCAM] Cámara perdida: " + log_safe(reason, 400) + "; se reintenta cada " +
        std::to_string(env_.reopen_wait_ms / 1000) + " s");
  }

  // Opens the camera again after a wait; false when the session ended first.
  bool reopen_camera() {
    // The wait comes before each attempt. Failed opens are not logged and are simply tried again
    // after the next wait.
    while (wait_unless_stopped(stop_, env_.reopen_wait_ms)) {
      auto camera = open_camera();
      if (!camera) continue;
      camera_ = std::move(camera->source);
      log_started(camera->name);
      return true;
    }
    return false;
  }

  // Encodes and sends one picture; false when the stream must end (no encoder could ever be
  // made for the camera).
  bool send_picture(CameraPicture& picture) {
    EncoderParams wanted;
    wanted.source_width = picture.width;
    wanted.source_height = picture.height;
    wanted.width = settings_.width;
    wanted.height = settings_.height;
    wanted.fps = settings_.fps;
    wanted.bitrate_mbps = settings_.bitrate_mbps;
    wanted.codec = settings_.codec;
    wanted.hdr = false;
    // The encoder is built on the first picture, and rebuilt whenever encoder_needs_rebuild
    // reports that these parameters differ from the current ones, for example a new camera size.
    if (!encoder_ || encoder_needs_rebuild(encoder_->params(), wanted)) {
      auto made = env_.create_encoder ? env_.create_encoder(device_, wanted)
                                      : create_hw_encoder(device_, wanted);
      if (!made) {
        if (!encoder_) {
          stopped(made.error_text());
          return false;
        }
        return true;  // the camera changed its size: this picture is dropped, the next tries again
      }
      encoder_ = std::move(*made);
    }

    auto uploaded = to_encoder_picture(std::move(picture));
    // After the move, the buffer is left in a known empty state for the next read to refill.
    picture.bgra.clear();
    if (!uploaded) return true;
    const std::int64_t since_start_ns = clock_.now_ns() - start_ns_;
    // Nanoseconds divided by 100 give 100 ns units: 1.5 s after the start is 15,000,000.
    auto unit = encoder_->encode(*uploaded, since_start_ns / 100, false, false, 1.0f);
    // An empty or oversized unit is skipped, and the stream goes on.
    if (!unit || unit->bytes.empty() || unit->bytes.size() > kMaxVideoFrameBytes) return true;

    VideoFrameInfo frame;
    frame.frame_no = ++frame_no_;
    // The clock is read again after encoding. At 1.5 s the frame's timestamp is 1,500,000 µs.
    frame.timestamp_us = static_cast<std::uint64_t>((clock_.now_ns() - start_ns_) / 1000);
    frame.width = static_cast<std::uint16_t>(settings_.width);
    frame.height = static_cast<std::uint16_t>(settings_.height);
    frame.codec_index = settings_.codec;
    frame.flags = unit->key_frame ? kFrameKey : 0;
    // The targets are read again for every frame, so destination changes take effect on the next
    // one.
    delivery_.deliver(frame, unit->bytes, targets_.snapshot());
    return true;
  }

  // The camera picture in the form the encoder reads: uploaded to the device when there is
  // one, the bytes themselves when the encoder works without a device.
  Result<Picture> to_encoder_picture(CameraPicture&& picture) {
    if (device_) {
      return upload_bgra_picture(*device_, picture.width, picture.height, std::move(picture.bgra));
    }
    Picture cpu;
    cpu.width = picture.width;
    cpu.height = picture.height;
    cpu.format = PixelFormat::Bgra8;
    // BGRA rows are packed tightly, 4 bytes per pixel.
    cpu.stride = picture.width * 4;
    cpu.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(picture.bgra));
    return cpu;
  }

  const StopFlag& stop_;
  const MediaTargets& targets_;
  const WebcamStreamEnv& env_;
  SteadyMediaClock steady_;
  MediaClock& clock_;
  std::unique_ptr<WebcamLinks> links_;
  WebcamDelivery delivery_;
  WebcamStreamSettings settings_;
  std::unique_ptr<CameraSource> camera_;
  std::shared_ptr<GpuDevice> device_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::int64_t start_ns_ = 0;
  std::uint32_t frame_no_ = 0;
};

}  // namespace

void run_webcam_stream(const StopFlag& stop, const MediaTargets& targets,
                       const WebcamStreamEnv& env) {
  WebcamStream(stop, targets, env).run();
}

void webcam_sender_loop(StopFlag stop, std::shared_ptr<MediaTargets> targets) {
  // Uses the default env, so every dependency is the program's own.
  run_webcam_stream(stop, *targets);
}

void start_webcam_thread(const StopFlag& stop, std::shared_ptr<MediaTargets> targets) {
  try {
    // `stop` is copied and `targets` moved into the thread, which is detached, so nothing outlives
    // it from this frame. std::system_error is what std::thread throws when no thread can be
    // started.
    std::thread([stop, targets = std::move(targets)]() mutable {
      name_current_thread(kWebcamThreadName);
      webcam_sender_loop(stop, std::move(targets));
    }).detach();
  } catch (const std::system_error&) {
    write_log("[WEBCAM] Detenida: sin hilo disponible");
  }
}

}  // namespace kq
