// A session's body: the threads it starts beside the picture loop, the queue it closes at the
// end, the settings it reads and the figures it writes, with a fake device and clock.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "capture/capture_names.h"
#include "session/video_session.h"

namespace kq {
namespace {

// A fake clock whose time moves only when the session sleeps or spins. spin_pause adds 100 to now,
// so a busy-wait loop always ends, and every run follows the same timeline.
class StepClock : public PacingClock {
 public:
  // Starts at 0. The figures window checked below is measured from this point.
  std::int64_t now = 0;
  std::int64_t now_us() override { return now; }
  void sleep_us(std::int64_t d) override { now += d; }
  void spin_pause() override { now += 100; }
};

// Answers every encode with the same two-byte unit and a false flag, whatever the picture. It
// keeps the params it was built with so that params() can return them.
class StubEncoder : public VideoEncoder {
 public:
  explicit StubEncoder(EncoderParams p) : params_(p) {}
  const EncoderParams& params() const override { return params_; }
  Result<EncodedUnit> encode(const Picture&, std::int64_t, bool, bool, float) override {
    return EncodedUnit{{9, 9}, false};
  }

 private:
  EncoderParams params_;
};

// Reports Grab::New with a 1280x720 picture on every call, so each tick has a fresh picture to
// encode. It is never HDR.
class StillMonitor : public MonitorCapture {
 public:
  Grab grab(Picture& kept) override {
    kept.width = 1280;
    kept.height = 720;
    return Grab::New;
  }
  PictureSize size() const override { return {1280, 720}; }
  float sdr_white() const override { return 1.0f; }
  bool hdr() const override { return false; }
};

// open_monitor succeeds unless monitor_error is set. find_window always answers nullopt, so any
// window-capture session ends with the window-not-found error. The privacy curtain always fails to
// open, while the privacy fallback succeeds with a blank picture of the requested size.
class StubPlatform : public VideoPlatform {
 public:
  // Copied in from Session::monitor_error by open_platform. Empty means the monitor opens.
  std::string monitor_error;
  Result<std::unique_ptr<MonitorCapture>> open_monitor(std::uint64_t, bool) override {
    if (!monitor_error.empty()) return Error{monitor_error};
    return std::unique_ptr<MonitorCapture>(new StillMonitor);
  }
  bool probe_hdr(std::uint64_t) override { return false; }
  std::optional<WindowInfo> find_window(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  Result<std::unique_ptr<WindowCapture>> open_window(std::uint64_t, std::uint32_t) override {
    return Error{"no"};
  }
  Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderParams& p) override {
    return std::unique_ptr<VideoEncoder>(new StubEncoder(p));
  }
  Result<Picture> create_privacy_fallback(PictureSize size) override {
    Picture p;
    p.width = size.width;
    p.height = size.height;
    return p;
  }
  Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(PictureSize) override {
    return Error{"sin cortina"};
  }
};

// Everything the env() callbacks read and write. The lambdas capture this, so a Session must stay
// where it is while run_video_pipeline runs.
struct Session {
  AppConfig config;
  StepClock clock;
  StopFlag stop;
  // ticks counts send_targets calls. When it reaches stop_at, the stop flag is set, and that is
  // what ends a session that hasn't failed.
  int ticks = 0;
  int stop_at = 40;
  std::string monitor_error;
  std::string platform_error;
  std::optional<FrameReceiver> receiver;
  std::shared_ptr<MediaTargets> sender_targets;
  std::optional<std::uint16_t> sender_port;
  std::vector<std::uint16_t> audio_ids;
  std::vector<std::shared_ptr<MediaTargets>> audio_targets;
  int webcams = 0;
  std::vector<StreamStats> stats;
  std::vector<std::string> logs;
  // The one destination that send_targets hands back on every call. Test 1 compares the sender's
  // shared targets against it.
  std::vector<SocketAddress> destinations = {*SocketAddress::parse("127.0.0.1:47922")};

  VideoSessionEnv env() {
    VideoSessionEnv e;
    // Returns a copy of config on each call, so changes a test makes before the run are what the
    // pipeline reads.
    e.settings = [this] { return config; };
    // Three channels: the first is muted, and the ids are not sorted. This lets test 1 check that
    // the audio threads start in list order and that muted channels are started too.
    e.audio_channels = [] {
      std::vector<AudioChannelInfo> list(3);
      list[0].id = 7;
      list[0].muted = true;
      list[1].id = 3;
      list[2].id = 5;
      return list;
    };
    // Each call counts as a tick. With stop_at 40, the 40th call sets the stop flag.
    e.send_targets = [this] {
      if (++ticks >= stop_at) stop.set();
      return destinations;
    };
    e.privacy = [] { return false; };
    e.take_keyframe_request = [] { return false; };
    e.publish_stats = [this](const StreamStats& s) { stats.push_back(s); };
    e.log = [this](const std::string& line) { logs.push_back(line); };
    // Keeps the receiving end of the frame queue so the test can drain it after the run, and
    // records the port the socket was bound to. The 250,000 bytes added here show up in the first
    // window's bitrate.
    e.start_media_sender = [this](FrameReceiver r, std::shared_ptr<MediaTargets> t, UdpSocket s,
                                  SentBytes sent) {
      receiver.emplace(std::move(r));
      sender_targets = std::move(t);
      auto local = s.local_address();
      if (local) sender_port = local->port;
      sent->fetch_add(250'000);  // as if sent during the first second
    };
    e.start_audio_channel = [this](const AudioChannelInfo& c, const StopFlag& s,
                                   std::shared_ptr<MediaTargets> t) {
      // The audio thread must watch the session's own stop flag, so stopping the session also
      // stops the audio.
      EXPECT_TRUE(s.same_as(stop));
      audio_ids.push_back(c.id);
      audio_targets.push_back(std::move(t));
    };
    e.start_webcam = [this](const StopFlag&, std::shared_ptr<MediaTargets>) { ++webcams; };
    // Fails with platform_error when it is set. Otherwise it builds a StubPlatform carrying
    // monitor_error. This lets a test inject a failure either when the device opens or later, when
    // the capture opens.
    e.open_platform = [this]() -> Result<std::unique_ptr<VideoPlatform>> {
      if (!platform_error.empty()) return Error{platform_error};
      auto p = std::make_unique<StubPlatform>();
      p->monitor_error = monitor_error;
      return std::unique_ptr<VideoPlatform>(std::move(p));
    };
    e.clock = &clock;
    return e;
  }
};

TEST(VideoSession, StartsItsThreadsAndClosesTheQueueAtTheEnd) {
  Session s;
  s.config.fps = 30;
  s.config.hdr_mode = "sdr";
  s.config.codec = VideoCodec::h264;
  s.config.target_peer_ip = "10.0.0.9";
  // Returns only after the 40th tick sets the stop flag.
  ASSERT_TRUE(run_video_pipeline(s.stop, s.env()).ok());
  // One capture thread per channel, muted ones included, in list order, sharing the targets.
  EXPECT_EQ(s.audio_ids, (std::vector<std::uint16_t>{7, 3, 5}));
  ASSERT_TRUE(s.sender_targets);
  // Every audio thread must get the very same MediaTargets object as the media sender, not a copy.
  for (const auto& t : s.audio_targets) EXPECT_EQ(t, s.sender_targets);
  EXPECT_EQ(s.sender_targets->snapshot(), s.destinations);
  EXPECT_EQ(s.webcams, 0);  // the webcam is off
  ASSERT_TRUE(s.sender_port.has_value());
  EXPECT_NE(*s.sender_port, 0);  // bound to a port the system chose
  // Nobody took frames: the queue kept the first two, dropped the rest, and is closed now.
  ASSERT_TRUE(s.receiver.has_value());
  auto first = s.receiver->take();
  auto second = s.receiver->take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->frame_no, 1u);
  EXPECT_EQ(second->frame_no, 2u);
  EXPECT_EQ(first->codec, 1);
  EXPECT_EQ(first->width, 1280);
  // Empty at once rather than blocking: the pipeline closed the queue when it returned. An
  // unclosed queue would block take() forever.
  EXPECT_FALSE(s.receiver->take().has_value());
  // Figures once a second, in the runtime state's form. The first window (ticks 0 to 31, 1.033323
  // s) queued two frames; the other 30 pictures found the queue full and count as dropped.
  ASSERT_GE(s.stats.size(), 1u);
  const StreamStats& st = s.stats[0];
  // 2 queued frames over 1.033323 s is about 1.94 fps. So fps counts frames that entered the
  // queue, not pictures grabbed.
  EXPECT_FLOAT_EQ(st.fps, 2.0f / static_cast<float>(1'033'323 / 1e6));
  EXPECT_EQ(st.dropped_packets, 30u);
  // 250,000 bytes is 2,000,000 bits; over 1.033323 s that is about 1.94 Mbit/s, within 0.1 of 2.
  EXPECT_NEAR(st.bitrate_mbps, 2.0f, 0.1f);
  EXPECT_EQ(st.width, 1280u);
  EXPECT_EQ(st.height, 720u);
  // No callback in env supplies a round-trip time, yet the figure must read 0.6.
  EXPECT_FLOAT_EQ(st.rtt_ms, 0.6f);
  EXPECT_EQ(st.codec, "H.264 (AVC)");
  EXPECT_EQ(st.capture_mode, kq::kMonitorCaptureName);
  EXPECT_FALSE(st.hdr);
  EXPECT_FALSE(st.privacy);
  // Taken from config.target_peer_ip.
  EXPECT_EQ(st.connected_peer, "10.0.0.9");
}

TEST(VideoSession, WebcamOnlyWhenEnabled) {
  Session s;
  s.config.webcam_enabled = true;
  s.config.hdr_mode = "sdr";
  // The first send_targets call already stops the session, yet the webcam thread must have started
  // by then.
  s.stop_at = 1;
  ASSERT_TRUE(run_video_pipeline(s.stop, s.env()).ok());
  EXPECT_EQ(s.webcams, 1);
}

TEST(VideoSession, StartFailures) {
  Session device;
  device.platform_error = "Sin dispositivo D3D11";
  EXPECT_EQ(run_video_pipeline(device.stop, device.env()).error_text(), "Sin dispositivo D3D11");
  EXPECT_FALSE(device.receiver.has_value());  // nothing was started

  // A capture that cannot open ends the session after its threads started: the queue closes
  // so the media sender ends too.
  Session capture;
  capture.monitor_error = "Sin salida DXGI: x";
  EXPECT_EQ(run_video_pipeline(capture.stop, capture.env()).error_text(), "Sin salida DXGI: x");
  ASSERT_TRUE(capture.receiver.has_value());
  EXPECT_FALSE(capture.receiver->take().has_value());

  Session window;
  // StubPlatform::find_window always answers nullopt, so this mode must fail with the
  // window-not-found text.
  window.config.capture_mode = CaptureMode::wgc;
  EXPECT_EQ(run_video_pipeline(window.stop, window.env()).error_text(),
            "No se encontró la ventana del juego para capturar con WGC");
}

TEST(VideoSession, SettingsAsThePipelineReadsThem) {
  AppConfig c;
  c.capture_mode = CaptureMode::wgc;
  c.target_window_exe = "cs2.exe";
  c.target_window_title = "Counter";
  c.monitor_index = 2;
  c.resolution = "1440p";
  c.ultrawide_fit = "bars";
  c.hdr_mode = "hdr";
  c.fps = 120;
  c.bitrate_mbps = 55;
  c.codec = VideoCodec::av1;
  c.hdr_passthrough = true;
  c.target_peer_ip = "192.168.0.4";
  // Converts field by field. capture_mode wgc becomes window_capture true, dxgi becomes false, and
  // the codec enum becomes its constant.
  const PipelineSettings p = pipeline_settings(c);
  EXPECT_TRUE(p.window_capture);
  EXPECT_EQ(p.target_window_exe, "cs2.exe");
  EXPECT_EQ(p.target_window_title, "Counter");
  EXPECT_EQ(p.monitor_index, 2u);
  EXPECT_EQ(p.resolution, "1440p");
  EXPECT_EQ(p.ultrawide_fit, "bars");
  EXPECT_EQ(p.hdr_mode, "hdr");
  EXPECT_EQ(p.fps, 120u);
  EXPECT_EQ(p.bitrate_mbps, 55u);
  EXPECT_EQ(p.codec, kCodecAv1);
  EXPECT_TRUE(p.hdr_passthrough);
  EXPECT_EQ(p.target_peer_ip, "192.168.0.4");
  c.capture_mode = CaptureMode::dxgi;
  EXPECT_FALSE(pipeline_settings(c).window_capture);

  PipelineStats window_stats;
  window_stats.window_capture = true;
  window_stats.codec = kCodecHevc;
  window_stats.hdr = true;
  // stream_stats picks the window capture name when window_capture is set, turns kCodecHevc into
  // its label and passes hdr through.
  EXPECT_EQ(stream_stats(window_stats).capture_mode, kq::kWindowCaptureName);
  EXPECT_EQ(stream_stats(window_stats).codec, "H.265 (HEVC)");
  EXPECT_TRUE(stream_stats(window_stats).hdr);
}

}  // namespace
}  // namespace kq
