// The webcam stream of a streaming session: reads the chosen camera, paces it to the stream's
// rate, encodes it with its own encoder (the same one the main video uses) and sends every frame
// as a "KQT1" frame to the webcam port of each receiver in the session's destination list.
//
// It runs on its own thread ("kq-webcam-tx") while the session's StopFlag is clear. A camera or
// encoder that cannot be set up at the start ends the thread with "[WEBCAM] Detenida: " and the
// reason in the log. A camera that disappears later is logged and opened again every 2 s until
// it comes back or the session ends; the main video is not touched either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/settings.h"
#include "kq/result.h"
#include "net/media_sender_core.h"
#include "encode/encoder.h"
#include "capture/gpu_device.h"
#include "net/media_targets.h"
#include "base/stop_flag.h"
#include "webcam/camera_source.h"
#include "webcam/webcam_delivery.h"
#include "webcam/webcam_settings.h"

namespace kq {

inline constexpr const char* kWebcamThreadName = "kq-webcam-tx";

// Everything the stream takes from outside; an empty member means the program's own.
struct WebcamStreamEnv {
  std::function<AppConfig()> settings;  // config_snapshot
  std::function<Result<OpenedCamera>(const WebcamStreamSettings&)> open_camera;
  std::function<Result<std::shared_ptr<GpuDevice>>()> open_device;
  std::function<Result<std::unique_ptr<VideoEncoder>>(const std::shared_ptr<GpuDevice>&,
                                                      const EncoderParams&)>
      create_encoder;  // create_hw_encoder
  std::function<void(const std::string&)> log;  // write_log
  WebcamLinks* links = nullptr;                 // TCP to kWebcamTcpPort
  MediaClock* clock = nullptr;                  // the steady clock
  std::int64_t reopen_wait_ms = 2000;           // between attempts to open a lost camera
  std::uint32_t failures_until_lost = 50;       // failed reads in a row that count as a loss
};

// The thread body: runs until `stop` is set.
void run_webcam_stream(const StopFlag& stop, const MediaTargets& targets,
                       const WebcamStreamEnv& env = {});

// The program's thread body.
void webcam_sender_loop(StopFlag stop, std::shared_ptr<MediaTargets> targets);

// Starts webcam_sender_loop on a new thread named "kq-webcam-tx", not joined. A thread that
// cannot be started is logged and the session goes on without the webcam.
void start_webcam_thread(const StopFlag& stop, std::shared_ptr<MediaTargets> targets);

}  // namespace kq
