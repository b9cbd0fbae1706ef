// The body of a streaming session: run_video_pipeline starts the session's threads beside the
// picture loop (media sender, one capture thread per audio channel, the webcam), opens the
// device and runs VideoPipeline until the session's StopFlag is set or the start-up fails.
// Everything the session touches outside this folder comes in through VideoSessionEnv, which
// the program fills from its runtime state and the tests from fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "kq/net/socket.h"
#include "kq/proto/records.h"
#include "kq/result.h"
#include "capture/capture.h"
#include "encode/frame_queue.h"
#include "net/media_targets.h"
#include "session/pacing.h"
#include "base/stop_flag.h"
#include "session/video_pipeline.h"

namespace kq {

// The shared counter of bytes the media sender has sent.
using SentBytes = std::shared_ptr<std::atomic<std::uint64_t>>;

struct VideoSessionEnv {
  // A settings copy (config_snapshot).
  std::function<AppConfig()> settings;
  // The audio channel list (get_audio_channels).
  std::function<std::vector<AudioChannelInfo>()> audio_channels;
  // The media destinations as they stand now (send_targets).
  std::function<std::vector<SocketAddress>()> send_targets;
  // The runtime state's privacy flag and key-frame request (read and cleared at once).
  std::function<bool()> privacy;
  std::function<bool()> take_keyframe_request;
  // Writes the stream figures under the runtime state's stats lock.
  std::function<void(const StreamStats&)> publish_stats;
  // Stores a text as the session control's last error.
  std::function<void(std::string)> report_error;
  // One log line (write_log).
  std::function<void(const std::string&)> log;

  // The session's threads; each may be left empty while its part is missing. The media sender
  // is not given the StopFlag: it ends when the queue closes.
  std::function<void(FrameReceiver, std::shared_ptr<MediaTargets>, UdpSocket, SentBytes)>
      start_media_sender;
  std::function<void(const AudioChannelInfo&, const StopFlag&, std::shared_ptr<MediaTargets>)>
      start_audio_channel;
  std::function<void(const StopFlag&, std::shared_ptr<MediaTargets>)> start_webcam;

  // The device and its capture back-ends; empty: this platform's (create_gpu_device).
  std::function<Result<std::unique_ptr<VideoPlatform>>()> open_platform;
  // The pacing clock; null: the system's.
  PacingClock* clock = nullptr;
};

// The pipeline's view of the settings.
PipelineSettings pipeline_settings(const AppConfig& config);

// The figures as the runtime state keeps them: fixed round-trip 0.6 ms, the frames dropped at
// the queue to the media sender as its dropped packets, the codec's display name, and the
// capture's name (capture/capture_names.h).
StreamStats stream_stats(const PipelineStats& stats);

// Runs one session until `stop` is set (success) or the start-up fails (the text for the user).
Status run_video_pipeline(const StopFlag& stop, const VideoSessionEnv& env);

}  // namespace kq
