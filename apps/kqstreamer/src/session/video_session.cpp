/*
 * Wires one streaming session together. run_video_pipeline() opens the platform and a UDP socket,
 * builds the shared media target list and the frame queue, and starts the media sender, the audio
 * channels and the webcam with the session's stop flag. It then runs VideoPipeline with a
 * SessionHost until run() returns. SessionHost answers the pipeline from VideoSessionEnv, where an
 * empty function counts as no answer, except settings, which fall back to the current config
 * snapshot. pipeline_settings() and stream_stats() translate between the application's config and
 * statistics types and the pipeline's own.
 */
#include "session/video_session.h"

#include <utility>

#include "capture/capture_names.h"
#include "capture/gpu_device.h"
#include "session/video_platform.h"

namespace kq {
namespace {

class SessionHost final : public PipelineHost {
 public:
  // Holds stop and env by reference, so it must not outlive the run_video_pipeline() call that
  // owns both; targets and the sent counter are shared with the media sender.
  SessionHost(const StopFlag& stop, const VideoSessionEnv& env,
              std::shared_ptr<MediaTargets> targets, FrameSender& sender, SentBytes sent)
      : stop_(stop), env_(env), targets_(std::move(targets)), sender_(sender),
        sent_(std::move(sent)) {}

  bool stop_requested() override { return stop_.is_set(); }
  PipelineSettings settings() override {
    return pipeline_settings(env_.settings ? env_.settings() : config_snapshot());
  }
  void refresh_media_targets() override {
    if (env_.send_targets) targets_->replace(env_.send_targets());
  }
  bool privacy() override { return env_.privacy && env_.privacy(); }
  bool take_keyframe_request() override {
    return env_.take_keyframe_request && env_.take_keyframe_request();
  }
  bool queue_has_room() override { return sender_.has_room(); }
  bool send_frame(EncodedFrame frame) override { return sender_.offer(std::move(frame)); }
  // The exchange reads and resets in one step, so bytes the sender adds in between are counted in
  // the next window.
  std::uint64_t take_sent_bytes() override { return sent_->exchange(0); }
  void publish_stats(const PipelineStats& stats) override {
    if (env_.publish_stats) env_.publish_stats(stream_stats(stats));
  }
  void report_error(const std::string& text) override {
    if (env_.report_error) env_.report_error(text);
  }
  void log(const std::string& line) override {
    if (env_.log) env_.log(line);
  }

 private:
  const StopFlag& stop_;
  const VideoSessionEnv& env_;
  std::shared_ptr<MediaTargets> targets_;
  FrameSender& sender_;
  SentBytes sent_;
};

Result<std::unique_ptr<VideoPlatform>> open_system_platform() {
  auto device = create_gpu_device();
  if (!device) return device.error();
  return make_video_platform(std::move(*device));
}

}  // namespace

PipelineSettings pipeline_settings(const AppConfig& config) {
  PipelineSettings s;
  s.window_capture = config.capture_mode == CaptureMode::wgc;
  s.target_window_exe = config.target_window_exe;
  s.target_window_title = config.target_window_title;
  s.monitor_index = config.monitor_index;
  s.resolution = config.resolution;
  s.ultrawide_fit = config.ultrawide_fit;
  s.hdr_mode = config.hdr_mode;
  s.fps = config.fps;
  s.bitrate_mbps = config.bitrate_mbps;
  s.codec = static_cast<std::uint8_t>(config.codec);
  s.hdr_passthrough = config.hdr_passthrough;
  s.target_peer_ip = config.target_peer_ip;
  return s;
}

StreamStats stream_stats(const PipelineStats& stats) {
  StreamStats out;
  out.fps = stats.fps;
  out.width = stats.width;
  out.height = stats.height;
  out.bitrate_mbps = stats.bitrate_mbps;
  out.rtt_ms = 0.6f;
  out.dropped_packets = stats.dropped_frames;
  out.codec = std::string(codec_display_name(stats.codec));
  out.hdr = stats.hdr;
  out.capture_mode = stats.window_capture ? kWindowCaptureName : kMonitorCaptureName;
  out.privacy = stats.privacy;
  out.connected_peer = stats.connected_peer;
  return out;
}

Status run_video_pipeline(const StopFlag& stop, const VideoSessionEnv& env) {
  // Lives until the function returns, so it spans the whole pipeline run.
  const TimerResolutionScope timer_resolution;
  auto platform = env.open_platform ? env.open_platform() : open_system_platform();
  if (!platform) return platform.error();

  // Port 0 lets the system choose a free port, and the any-address binds on every IPv4 interface.
  auto socket = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  if (!socket) return socket.error();

  auto targets = std::make_shared<MediaTargets>(
      env.send_targets ? env.send_targets() : std::vector<SocketAddress>{});
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The sending end stays with the pipeline; the receiving end goes to the media sender.
  auto [sender, receiver] = make_frame_queue();
  if (env.start_media_sender) {
    env.start_media_sender(std::move(receiver), targets, std::move(*socket), sent);
  }
  if (env.start_audio_channel && env.audio_channels) {
    for (const AudioChannelInfo& channel : env.audio_channels()) {
      env.start_audio_channel(channel, stop, targets);
    }
  }
  // The config is read here only for the webcam switch; the pipeline reads its own settings at
  // every tick.
  const AppConfig config = env.settings ? env.settings() : config_snapshot();
  if (config.webcam_enabled && env.start_webcam) env.start_webcam(stop, targets);

  SessionHost host(stop, env, targets, sender, sent);
  VideoPipeline pipeline(host, **platform,
                         env.clock != nullptr ? *env.clock : system_pacing_clock());
  Status result = pipeline.run();
  // The media sender drains what is queued and ends.
  sender.close();
  return result;
}

}  // namespace kq
