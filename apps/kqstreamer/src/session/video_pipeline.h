// The paced picture loop of a streaming session: opens the capture, decides HDR once, and then
// once per frame interval takes the newest picture (or the privacy curtain), encodes it and hands
// the access unit on, writing the stream figures once a second. Everything it talks to comes in
// through PipelineHost (settings, runtime flags, the frame queue, statistics, log) and
// VideoPlatform (capture, encoder, curtain), so the loop runs the same against fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kq/result.h"
#include "session/video_platform.h"
#include "encode/encoder.h"
#include "encode/frame_queue.h"
#include "session/pacing.h"
#include "capture/picture.h"
#include "session/frame_admission.h"
#include "session/stats_window.h"

namespace kq {

// The settings the pipeline reads, taken fresh at every tick.
struct PipelineSettings {
  bool window_capture = false;  // one window instead of a monitor
  std::string target_window_exe;
  std::string target_window_title;
  std::uint64_t monitor_index = 0;
  std::string resolution = "native";
  std::string ultrawide_fit = "crop";
  std::string hdr_mode = "auto";
  std::uint32_t fps = 60;
  std::uint32_t bitrate_mbps = 40;
  std::uint8_t codec = kCodecHevc;
  bool hdr_passthrough = false;
  std::string target_peer_ip;
};

// The figures written once a second.
struct PipelineStats {
  float fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float bitrate_mbps = 0;
  std::uint8_t codec = 0;
  bool hdr = false;
  bool window_capture = false;
  bool privacy = false;
  std::string connected_peer;
  // Frames the queue to the media sender could not take since the session started: pictures
  // left out while it was full and frames it refused.
  std::uint64_t dropped_frames = 0;
};

class PipelineHost {
 public:
  virtual ~PipelineHost() = default;
  virtual bool stop_requested() = 0;
  virtual PipelineSettings settings() = 0;
  // Renews the session's media destinations.
  virtual void refresh_media_targets() = 0;
  virtual bool privacy() = 0;
  // Reads and clears the key-frame request in one exchange.
  virtual bool take_keyframe_request() = 0;
  // Whether the queue to the media sender would take a frame now.
  virtual bool queue_has_room() = 0;
  // Queues the frame for the media sender, or drops it when the queue is full or closed; false
  // when it was dropped.
  virtual bool send_frame(EncodedFrame frame) = 0;
  // Bytes sent since the last call (exchanged with 0).
  virtual std::uint64_t take_sent_bytes() = 0;
  virtual void publish_stats(const PipelineStats& stats) = 0;
  // The first encode failure of the session, already prefixed for the user.
  virtual void report_error(const std::string& text) = 0;
  virtual void log(const std::string& line) = 0;
};

// The HDR wish at a tick: "hdr" true, "sdr" false, anything else the start decision.
bool hdr_wish(const std::string& hdr_mode, bool start_decision);

class VideoPipeline {
 public:
  VideoPipeline(PipelineHost& host, VideoPlatform& platform, PacingClock& clock);

  // Start-up and ticks until the host asks to stop (success) or the capture or the first
  // encoder cannot be set up (the error text for the user).
  Status run();

 private:
  Status start();
  void tick();
  std::optional<Picture> desktop_picture(bool wish);
  std::optional<Picture> window_picture();
  std::optional<Picture> curtain_picture(float t);
  void log_curtain_failure(const std::string& text);
  void encode(Picture& picture, bool privacy);
  bool replace_stopped_encoder();
  void write_stats(bool tick_hdr, bool privacy);

  PipelineHost& host_;
  VideoPlatform& platform_;
  PacingClock& clock_;

  PipelineSettings settings_;
  std::unique_ptr<MonitorCapture> monitor_;
  std::unique_ptr<WindowCapture> window_;
  Picture kept_;
  std::unique_ptr<VideoEncoder> encoder_;
  Picture fallback_;
  std::unique_ptr<PrivacyCurtain> curtain_;
  bool curtain_failure_logged_ = false;  // a curtain failure is logged once per session
  bool start_hdr_ = false;
  bool hdr_capture_ = false;
  std::uint32_t frame_no_ = 0;
  std::optional<std::int64_t> last_replacement_us_;  // the last try to replace a stopped encoder
  FrameAdmission admission_;  // which pictures are encoded, key frames owed, frames dropped
  std::int64_t start_us_ = 0;
  std::optional<StatsWindow> stats_;
  std::optional<PacingSchedule> schedule_;
};

}  // namespace kq
