// The paced picture loop against a fake capture, encoder, clock and host: pacing, frame
// numbering and flags, encoder rebuilds, privacy, key-frame requests, error reporting, capture
// recovery and the once-a-second figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "encode/library_answers.h"
#include "encode/library_units.h"
#include "session/frame_admission.h"
#include "session/video_pipeline.h"

namespace kq {
namespace {

class FakeClock : public PacingClock {
 public:
  std::int64_t now = 5'000'000;
  std::vector<std::int64_t> sleeps;
  std::int64_t now_us() override { return now; }
  void sleep_us(std::int64_t d) override {
    sleeps.push_back(d);
    now += d;
  }
  void spin_pause() override { now += 50; }
};

Picture make_picture(std::uint32_t w, std::uint32_t h, PixelFormat f = PixelFormat::Bgra8,
                     int tag = 0) {
  Picture p;
  p.width = w;
  p.height = h;
  p.format = f;
  p.stride = tag;  // identifies the picture in the tests
  return p;
}

struct EncodeCall {
  EncoderParams params;
  Picture picture;
  std::int64_t timestamp;
  bool force_key;
  bool letterbox;
  float sdr_white;
  int destroyed_before = 0;  // encoders already destroyed when this call came
};

struct Log {
  std::vector<EncodeCall> encodes;
  std::vector<EncoderParams> created;
  int destroyed = 0;
  std::deque<std::string> encode_failures;  // next encode calls fail with these texts
  int monitor_opens = 0;
  std::vector<bool> monitor_open_hdr;
  int window_opens = 0;
  FakeClock* clock = nullptr;  // a stopped encoder's failure takes its 2 s on it
};

constexpr const char* kStoppedText = "El codificador no respondió en 2000 ms";

class FakeEncoder : public VideoEncoder {
 public:
  FakeEncoder(Log& log, EncoderParams p) : log_(log), params_(p) {}
  ~FakeEncoder() override { ++log_.destroyed; }
  const EncoderParams& params() const override { return params_; }
  Result<EncodedUnit> encode(const Picture& picture, std::int64_t ts, bool key, bool letterbox,
                             float sdr_white) override {
    log_.encodes.push_back({params_, picture, ts, key, letterbox, sdr_white, log_.destroyed});
    if (!log_.encode_failures.empty()) {
      std::string text = log_.encode_failures.front();
      log_.encode_failures.pop_front();
      if (text == kStoppedText) {
        stopped_ = true;
        if (log_.clock != nullptr) log_.clock->now += 2'000'000;
      }
      if (!text.empty()) return Error{text};
    }
    EncodedUnit unit;
    unit.bytes = {1, 2, 3};
    unit.key_frame = key || log_.encodes.size() == 1;
    return unit;
  }
  bool stopped_answering() const override { return stopped_; }

 private:
  Log& log_;
  EncoderParams params_;
  bool stopped_ = false;
};

// A software library as the Linux encoders drive it, with their shared bookkeeping of units and
// watch on the library's answers (encode/library_units.h, encode/library_answers.h) on the
// pipeline's clock: it gives the unit of each picture at once for its first `answered` pictures
// and none after them; its send fails after `sends` pictures.
struct LibraryScript {
  int answered = -1;  // -1: every picture
  int sends = -1;     // -1: every send succeeds
};

class FakeLibraryEncoder : public VideoEncoder {
 public:
  FakeLibraryEncoder(Log& log, EncoderParams p, LibraryScript script)
      : log_(log), params_(p), script_(script), answers_([&log] {
          return std::chrono::steady_clock::time_point{} + std::chrono::microseconds(log.clock->now);
        }) {}
  ~FakeLibraryEncoder() override { ++log_.destroyed; }
  const EncoderParams& params() const override { return params_; }
  Result<EncodedUnit> encode(const Picture& picture, std::int64_t ts, bool key, bool letterbox,
                             float sdr_white) override {
    log_.encodes.push_back({params_, picture, ts, key, letterbox, sdr_white, log_.destroyed});
    if (script_.sends >= 0 && sent_ >= script_.sends) {
      answers_.refused();
      return Error{"svt_av1_enc_send_picture: 0x80001000"};
    }
    ++sent_;
    units_.sent(false);
    answers_.fed();
    if (script_.answered < 0 || sent_ <= script_.answered) {
      answers_.answered();
      units_.finished(EncodedUnit{{1, 2, 3}, key || sent_ == 1});
    }
    if (answers_.check()) return Error{library_silent_text()};
    return units_.take().unit;
  }
  bool stopped_answering() const override { return answers_.stopped(); }

 private:
  Log& log_;
  EncoderParams params_;
  LibraryScript script_;
  LibraryAnswers answers_;
  LibraryUnits units_;
  int sent_ = 0;
};

class FakeMonitor : public MonitorCapture {
 public:
  // Each grab takes the next scripted result; after the script, Unchanged.
  std::deque<std::pair<Grab, Picture>> script;
  PictureSize desktop{1920, 1080};
  float white = 2.5f;
  bool is_hdr = false;
  int grabs = 0;
  Grab grab(Picture& kept) override {
    ++grabs;
    if (script.empty()) return Grab::Unchanged;
    auto [result, picture] = script.front();
    script.pop_front();
    if (result == Grab::New) kept = picture;
    return result;
  }
  PictureSize size() const override { return desktop; }
  float sdr_white() const override { return white; }
  bool hdr() const override { return is_hdr; }
};

class FakeWindow : public WindowCapture {
 public:
  bool is_closed = false;
  std::optional<Picture> slot;
  bool closed() override { return is_closed; }
  bool newest_picture(Picture& out) override {
    if (!slot) return false;
    out = *slot;
    return true;
  }
};

class FakeCurtain : public PrivacyCurtain {
 public:
  explicit FakeCurtain(std::vector<std::pair<PictureSize, float>>& out) : renders(out) {}
  std::vector<std::pair<PictureSize, float>>& renders;
  bool failing = false;
  Result<Picture> render(PictureSize size, float t) override {
    renders.push_back({size, t});
    if (failing) return Error{"Sin RT privacidad"};
    return make_picture(size.width, size.height, PixelFormat::Bgra8, 77);
  }
};

class FakePlatform : public VideoPlatform {
 public:
  explicit FakePlatform(Log& log) : log_(log) {}
  Log& log_;
  std::deque<std::unique_ptr<FakeMonitor>> monitors;  // handed out by open_monitor
  std::deque<std::string> monitor_open_errors;        // "" = succeed
  FakeMonitor* monitor = nullptr;                     // the last one handed out
  std::deque<std::unique_ptr<FakeWindow>> windows;
  FakeWindow* window = nullptr;
  std::string window_open_error;
  std::vector<WindowInfo> window_list = {make_window_info(42, 1, "game.exe", "Game")};
  std::vector<std::pair<std::string, std::string>> window_searches;
  bool probe_result = false;
  int probes = 0;
  std::string encoder_error;  // fails every creation while set
  // While set, encoders are library encoders, each made with the next script (a working
  // library after the last).
  std::optional<std::deque<LibraryScript>> libraries;
  std::string fallback_error;
  bool with_curtain = false;
  bool curtain_fails_to_draw = false;
  std::vector<std::pair<PictureSize, float>> curtain_renders;

  Result<std::unique_ptr<MonitorCapture>> open_monitor(std::uint64_t, bool hdr) override {
    ++log_.monitor_opens;
    log_.monitor_open_hdr.push_back(hdr);
    if (!monitor_open_errors.empty()) {
      std::string e = monitor_open_errors.front();
      monitor_open_errors.pop_front();
      if (!e.empty()) return Error{e};
    }
    auto m = monitors.empty() ? std::make_unique<FakeMonitor>() : std::move(monitors.front());
    if (!monitors.empty()) monitors.pop_front();
    monitor = m.get();
    return std::unique_ptr<MonitorCapture>(std::move(m));
  }
  bool probe_hdr(std::uint64_t) override {
    ++probes;
    return probe_result;
  }
  std::optional<WindowInfo> find_window(std::string_view exe, std::string_view title) override {
    window_searches.push_back({std::string(exe), std::string(title)});
    return choose_target_window(window_list, exe, title);
  }
  Result<std::unique_ptr<WindowCapture>> open_window(std::uint64_t, std::uint32_t) override {
    ++log_.window_opens;
    if (!window_open_error.empty()) return Error{window_open_error};
    auto w = windows.empty() ? std::make_unique<FakeWindow>() : std::move(windows.front());
    if (!windows.empty()) windows.pop_front();
    window = w.get();
    return std::unique_ptr<WindowCapture>(std::move(w));
  }
  Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderParams& params) override {
    log_.created.push_back(params);
    if (!encoder_error.empty()) return Error{encoder_error};
    if (libraries) {
      LibraryScript script;
      if (!libraries->empty()) {
        script = libraries->front();
        libraries->pop_front();
      }
      return std::unique_ptr<VideoEncoder>(new FakeLibraryEncoder(log_, params, script));
    }
    return std::unique_ptr<VideoEncoder>(new FakeEncoder(log_, params));
  }
  Result<Picture> create_privacy_fallback(PictureSize size) override {
    if (!fallback_error.empty()) return Error{fallback_error};
    return make_picture(size.width, size.height, PixelFormat::Bgra8, 99);
  }
  Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(PictureSize) override {
    if (!with_curtain) return Error{"LoadLibrary d3dcompiler_47.dll: no encontrado"};
    auto curtain = std::make_unique<FakeCurtain>(curtain_renders);
    curtain->failing = curtain_fails_to_draw;
    return std::unique_ptr<PrivacyCurtain>(std::move(curtain));
  }
};

class FakeHost : public PipelineHost {
 public:
  PipelineSettings base;
  // Per-tick edits of the settings (tick index from 0), applied before the tick reads them.
  std::map<int, std::function<void(PipelineSettings&)>> edits;
  std::map<int, bool> privacy_at;  // privacy from that tick on
  std::map<int, bool> keyframe_at;  // a request arrives just before that tick
  int ticks_to_run = 1;
  int tick = -1;
  bool keyframe = false;
  bool privacy_on = false;
  std::uint64_t bytes_per_tick = 0;
  std::uint64_t sent = 0;
  std::vector<EncodedFrame> frames;
  std::vector<PipelineStats> stats;
  std::vector<std::string> errors;
  std::vector<std::string> logs;
  std::vector<std::string> privacy_logs;  // "[PRIVACIDAD]" lines, kept apart
  int target_refreshes = 0;

  bool stop_requested() override { return tick + 1 >= ticks_to_run; }
  PipelineSettings settings() override {
    // The first call is the start-up copy; each later one begins a tick.
    if (started) {
      ++tick;
      if (auto it = edits.find(tick); it != edits.end()) it->second(base);
      if (auto it = privacy_at.find(tick); it != privacy_at.end()) privacy_on = it->second;
      if (keyframe_at.count(tick)) keyframe = true;
      sent += bytes_per_tick;
    }
    started = true;
    return base;
  }
  void refresh_media_targets() override { ++target_refreshes; }
  bool privacy() override { return privacy_on; }
  bool take_keyframe_request() override { return std::exchange(keyframe, false); }
  // The frames offered so far that the queue drops (by their index among the offered ones).
  std::set<std::size_t> drop_offers;
  std::size_t offers = 0;
  std::set<int> full_at;  // ticks at which the queue has no room
  bool queue_has_room() override { return full_at.count(tick) == 0; }
  bool send_frame(EncodedFrame frame) override {
    if (drop_offers.count(offers++) != 0) return false;
    frames.push_back(std::move(frame));
    return true;
  }
  std::uint64_t take_sent_bytes() override { return std::exchange(sent, 0); }
  void publish_stats(const PipelineStats& s) override { stats.push_back(s); }
  void report_error(const std::string& text) override { errors.push_back(text); }
  void log(const std::string& line) override {
    (line.rfind("[PRIVACIDAD]", 0) == 0 ? privacy_logs : logs).push_back(line);
  }

 private:
  bool started = false;
};

struct Rig {
  Log log;
  FakeClock clock;
  FakeHost host;
  FakePlatform platform{log};
  Status run() {
    log.clock = &clock;
    VideoPipeline pipeline(host, platform, clock);
    return pipeline.run();
  }
  // Queues a monitor whose every grab delivers a new picture of this size.
  FakeMonitor& monitor(PictureSize desktop, int new_frames = 1000,
                       PixelFormat format = PixelFormat::Bgra8) {
    auto m = std::make_unique<FakeMonitor>();
    m->desktop = desktop;
    for (int i = 0; i < new_frames; ++i) {
      m->script.push_back(
          {MonitorCapture::Grab::New, make_picture(desktop.width, desktop.height, format, i + 1)});
    }
    FakeMonitor& ref = *m;
    platform.monitors.push_back(std::move(m));
    return ref;
  }
};

TEST(VideoPipeline, TicksFollowTheFrameIntervalAndNumberFrames) {
  Rig rig;
  rig.monitor({1920, 1080});
  rig.host.base.fps = 24;  // below 30: 33,333 us
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 5;
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.log.encodes.size(), 5u);
  ASSERT_EQ(rig.host.frames.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Ticks start on the grid; the sample time is in 100-ns units.
    EXPECT_NEAR(rig.log.encodes[i].timestamp, static_cast<std::int64_t>(i) * 333'330, 500) << i;
    EXPECT_EQ(rig.host.frames[i].frame_no, i + 1);
    EXPECT_EQ(rig.host.frames[i].width, 1920);
    EXPECT_EQ(rig.host.frames[i].height, 1080);
    EXPECT_EQ(rig.host.frames[i].codec, kCodecHevc);
    EXPECT_EQ(rig.host.frames[i].payload, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(rig.host.frames[0].flags, kFrameKey);
  EXPECT_EQ(rig.host.frames[1].flags, 0);
  // Each wait sleeps to 2 ms before the deadline.
  for (std::int64_t s : rig.clock.sleeps) EXPECT_EQ(s, 33'333 - 2'000);
  EXPECT_EQ(rig.host.target_refreshes, 5);
  EXPECT_EQ(rig.log.created.size(), 1u);
}

TEST(VideoPipeline, EncoderSizesAndRebuilds) {
  Rig rig;
  FakeMonitor& m = rig.monitor({3441, 1441}, 2);
  m.script.push_back({MonitorCapture::Grab::New, make_picture(1920, 1080)});
  m.script.push_back({MonitorCapture::Grab::New, make_picture(1920, 1080)});
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.codec = kCodecH264;
  rig.host.ticks_to_run = 7;
  // Frame rate and bitrate alone never rebuild; codec and resolution do.
  rig.host.edits[1] = [](PipelineSettings& s) { s.fps = 120; s.bitrate_mbps = 90; };
  rig.host.edits[4] = [](PipelineSettings& s) { s.resolution = "1440p"; };
  rig.host.edits[5] = [](PipelineSettings& s) { s.codec = kCodecAv1; };
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.log.created.size(), 4u);
  EXPECT_EQ(rig.log.created[0], (EncoderParams{3441, 1441, 3440, 1440, 60, 40, kCodecH264, false}));
  EXPECT_EQ(rig.log.created[1], (EncoderParams{1920, 1080, 1920, 1080, 120, 90, kCodecH264, false}));
  EXPECT_EQ(rig.log.created[2], (EncoderParams{1920, 1080, 2560, 1440, 120, 90, kCodecH264, false}));
  EXPECT_EQ(rig.log.created[3], (EncoderParams{1920, 1080, 2560, 1440, 120, 90, kCodecAv1, false}));
  EXPECT_EQ(rig.host.frames[1].width, 3440);
  EXPECT_EQ(rig.host.frames[4].width, 2560);
  EXPECT_EQ(rig.host.frames[5].codec, kCodecAv1);
  // No key frame is asked for a new encoder.
  for (const auto& e : rig.log.encodes) EXPECT_FALSE(e.force_key);
}

TEST(VideoPipeline, FailedRebuildKeepsTheOldEncoderAndRetries) {
  Rig rig;
  FakeMonitor& m = rig.monitor({1280, 720}, 1);
  for (int i = 0; i < 3; ++i) m.script.push_back({MonitorCapture::Grab::New, make_picture(1600, 900)});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 4;
  rig.host.edits[1] = [&](PipelineSettings&) { rig.platform.encoder_error = "ocupado"; };
  rig.host.edits[3] = [&](PipelineSettings&) { rig.platform.encoder_error.clear(); };
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.log.created.size(), 4u);  // start, two failed tries, success
  EXPECT_EQ(rig.log.encodes[1].params.source_width, 1280u);
  EXPECT_EQ(rig.log.encodes[2].params.source_width, 1280u);
  EXPECT_EQ(rig.log.encodes[3].params.source_width, 1600u);
  EXPECT_TRUE(rig.host.errors.empty());
}

TEST(VideoPipeline, PrivacyEncodesTheCurtainWithTheCurrentEncoder) {
  Rig rig;
  FakeMonitor& m = rig.monitor({1921, 1081}, 1, PixelFormat::Rgba16F);
  m.is_hdr = true;
  rig.host.base.hdr_mode = "hdr";
  rig.host.ticks_to_run = 5;
  rig.host.privacy_at[1] = true;
  rig.host.privacy_at[3] = false;
  rig.host.edits[2] = [](PipelineSettings& s) { s.codec = kCodecH264; };  // no rebuild meanwhile
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.host.frames.size(), 5u);
  EXPECT_EQ(rig.host.frames[0].flags, kFrameKey | kFrameHdr);
  for (int i : {1, 2}) {
    EXPECT_EQ(rig.host.frames[i].flags & (kFramePrivacy | kFrameHdr), kFramePrivacy) << i;
    EXPECT_EQ(rig.log.encodes[i].picture.stride, 99u);  // the framed fallback picture
    EXPECT_FALSE(rig.log.encodes[i].picture.hdr);
    EXPECT_EQ(rig.host.frames[i].width, 1920);
  }
  EXPECT_EQ(m.grabs, 3);  // no capture while the curtain is up
  // Privacy off again: capture resumes, the new codec rebuilds the encoder at once.
  ASSERT_EQ(rig.log.created.size(), 2u);
  EXPECT_EQ(rig.log.created[1].codec, kCodecH264);
  EXPECT_EQ(rig.host.frames[3].flags & kFramePrivacy, 0);
  EXPECT_EQ(rig.host.frames[3].flags & kFrameHdr, 0);  // HDR bit only with HEVC
}

TEST(VideoPipeline, DrawnCurtainGetsOutputSizeAndClock) {
  Rig rig;
  rig.monitor({2560, 1440});
  rig.platform.with_curtain = true;
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.resolution = "1080p";
  rig.host.base.fps = 30;
  rig.host.ticks_to_run = 3;
  rig.host.privacy_at[0] = true;
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.platform.curtain_renders.size(), 3u);
  EXPECT_EQ(rig.platform.curtain_renders[0].first, (PictureSize{1920, 1080}));
  EXPECT_NEAR(rig.platform.curtain_renders[2].second, 2 * 0.033333f, 0.001f);
  EXPECT_EQ(rig.log.encodes[0].picture.stride, 77u);
}

// A curtain that cannot be made, or that fails to draw, leaves the framed fallback on every
// privacy tick and is said in the log once, not once per frame.
TEST(VideoPipeline, CurtainFailuresFallBackAndAreLoggedOnce) {
  for (const bool made : {false, true}) {
    Rig rig;
    rig.monitor({1280, 720});
    rig.platform.with_curtain = made;
    rig.platform.curtain_fails_to_draw = true;
    rig.host.base.hdr_mode = "sdr";
    rig.host.ticks_to_run = 4;
    rig.host.privacy_at[0] = true;
    ASSERT_TRUE(rig.run().ok());
    ASSERT_EQ(rig.log.encodes.size(), 4u);
    for (const auto& e : rig.log.encodes) EXPECT_EQ(e.picture.stride, 99u) << made;
    const std::string cause =
        made ? "Sin RT privacidad" : "LoadLibrary d3dcompiler_47.dll: no encontrado";
    EXPECT_EQ(rig.host.privacy_logs,
              (std::vector<std::string>{
                  "[PRIVACIDAD] Cortina no disponible, se muestra el cuadro simple: " + cause}));
  }
}

// Encoders are a limited resource: a replaced encoder is gone before its successor encodes, and
// the last one goes with the session.
TEST(VideoPipeline, ReplacedAndFinalEncodersAreReleased) {
  Rig rig;
  rig.monitor({1920, 1080});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 4;
  rig.host.edits[1] = [](PipelineSettings& s) { s.codec = kCodecH264; };
  rig.host.edits[2] = [](PipelineSettings& s) { s.codec = kCodecAv1; };
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.log.created.size(), 3u);
  ASSERT_EQ(rig.log.encodes.size(), 4u);
  EXPECT_EQ(rig.log.encodes[0].destroyed_before, 0);
  EXPECT_EQ(rig.log.encodes[1].destroyed_before, 1);
  EXPECT_EQ(rig.log.encodes[2].destroyed_before, 2);
  EXPECT_EQ(rig.log.destroyed, 3);
}

TEST(VideoPipeline, KeyFrameRequestIsHonouredOnce) {
  Rig rig;
  rig.monitor({1280, 720});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 4;
  rig.host.keyframe_at[2] = true;
  ASSERT_TRUE(rig.run().ok());
  std::vector<bool> forced;
  for (const auto& e : rig.log.encodes) forced.push_back(e.force_key);
  EXPECT_EQ(forced, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(rig.host.frames[2].flags & kFrameKey, kFrameKey);
}

// A frame the queue drops leaves the receivers' decoders without a picture the later frames
// predict from: the next picture is a key frame, and so again when that one is dropped too.
TEST(VideoPipeline, AFrameTheQueueDropsIsFollowedByAKeyFrame) {
  Rig rig;
  rig.monitor({1280, 720});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 7;
  rig.host.drop_offers = {1, 3, 4};
  ASSERT_TRUE(rig.run().ok());
  std::vector<bool> forced;
  for (const auto& e : rig.log.encodes) forced.push_back(e.force_key);
  EXPECT_EQ(forced, (std::vector<bool>{false, false, true, false, true, true, false}));
  ASSERT_EQ(rig.host.frames.size(), 4u);
  EXPECT_EQ(rig.host.frames[1].frame_no, 3u);
  EXPECT_EQ(rig.host.frames[1].flags & kFrameKey, kFrameKey);
  EXPECT_EQ(rig.host.frames[2].frame_no, 6u);
  EXPECT_EQ(rig.host.frames[2].flags & kFrameKey, kFrameKey);
  EXPECT_EQ(rig.host.frames[3].flags & kFrameKey, 0);
}

// The rule tick by tick. Ticks: 'o' the queue has room and takes the frame, 'f' the queue is
// full, 'x' it has room but refuses the frame (it closed), 'a' a receiver asks for a key frame
// and the frame is taken, 'r' the encoder was replaced before the tick and the frame is taken.
// Outcomes: '-' the picture is left out, 'P' an ordinary frame, 'K' a key frame.
TEST(FrameAdmission, TableOfTicks) {
  struct Case {
    const char* what;
    std::string ticks;
    std::string outcomes;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"a queue with room takes every picture", "oooo", "PPPP", 0},
      {"a full queue leaves pictures out and needs no key frame", "offfoo", "P---PP", 3},
      {"a link that takes one frame in four", "offfoffo", "P---P--P", 5},
      {"a refused frame is followed by a key frame", "oxoo", "PPKP", 1},
      {"the key frame waits until the queue has room", "oxffoo", "PP--KP", 3},
      {"a refused key frame is owed again", "xxoo", "PKKP", 2},
      {"a receiver's request", "oaoo", "PKPP", 0},
      {"a replaced encoder starts with a key frame", "orof", "PKP-", 1},
  };
  for (const Case& c : cases) {
    FrameAdmission admission;
    std::string outcomes;
    for (const char tick : c.ticks) {
      if (tick == 'r') admission.owe_key_frame();
      if (!admission.admit(tick != 'f')) {
        outcomes += '-';
        continue;
      }
      outcomes += admission.key_frame(tick == 'a') ? 'K' : 'P';
      admission.encoded();
      admission.offered(tick != 'x');
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
    EXPECT_EQ(admission.dropped(), c.dropped) << c.what;
  }
}

// While the queue to the media sender stays full (a link slower than the stream) the pictures
// are left out before the encoder: the frames sent go on in one unbroken chain, without key
// frames, and a receiver's request made meanwhile is honoured with the first frame that fits.
// A frame the queue refused is followed by a key frame once the queue has room again.
TEST(VideoPipeline, AFullQueueLeavesPicturesOutAndTheKeyFrameWaitsForRoom) {
  struct Case {
    const char* what;
    std::set<int> full_at;
    std::set<std::size_t> refused_offers;
    std::map<int, bool> keyframe_at;
    std::string outcomes;  // per tick: '-' left out, 'P' ordinary frame, 'K' forced key frame
    std::vector<std::uint32_t> queued;  // frame numbers the queue took
  };
  const Case cases[] = {
      {"full spell", {2, 3, 4, 6}, {}, {}, "PP---P-P", {1, 2, 3, 4}},
      {"request while full", {2, 3}, {}, {{3, true}}, "PP--KPPP", {1, 2, 3, 4, 5, 6}},
      {"refused, then full", {2, 3}, {1}, {}, "PP--KPPP", {1, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.monitor({1280, 720});
    rig.host.base.hdr_mode = "sdr";
    rig.host.ticks_to_run = 8;
    rig.host.full_at = c.full_at;
    rig.host.drop_offers = c.refused_offers;
    rig.host.keyframe_at = c.keyframe_at;
    ASSERT_TRUE(rig.run().ok()) << c.what;
    std::string outcomes(8, '-');
    for (const auto& e : rig.log.encodes) {
      const auto tick = static_cast<std::size_t>((e.timestamp + 83'333) / 166'666);
      ASSERT_LT(tick, outcomes.size()) << c.what;
      outcomes[tick] = e.force_key ? 'K' : 'P';
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.what;
    std::vector<std::uint32_t> queued;
    for (const auto& f : rig.host.frames) queued.push_back(f.frame_no);
    EXPECT_EQ(queued, c.queued) << c.what;
  }
}

TEST(VideoPipeline, FirstEncodeErrorIsReportedOnceAndNumberingGoesOnFromOne) {
  Rig rig;
  rig.monitor({1280, 720});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 5;
  rig.log.encode_failures = {"E_FAIL", "otra vez", "", "tarde"};
  ASSERT_TRUE(rig.run().ok());
  EXPECT_EQ(rig.host.errors, (std::vector<std::string>{"Codificador: E_FAIL"}));
  ASSERT_EQ(rig.host.logs.size(), 1u);
  EXPECT_EQ(rig.host.logs[0], "[ENCODE] Error: E_FAIL");
  ASSERT_EQ(rig.host.frames.size(), 2u);
  EXPECT_EQ(rig.host.frames[0].frame_no, 2u);
  EXPECT_EQ(rig.host.frames[1].frame_no, 3u);
}

// A new 1280 x 720 picture at every tick, SDR at 30 frames a second, for `ticks` ticks.
void stream_720p30(Rig& rig, int ticks) {
  rig.monitor({1280, 720}, ticks + 10);
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.fps = 30;
  rig.host.ticks_to_run = ticks;
}

// The encodes each encoder got, in order, as (encoder number from 0, forced key frame).
std::vector<std::pair<int, bool>> encodes_by_encoder(const Log& log) {
  std::vector<std::pair<int, bool>> out;
  for (const EncodeCall& e : log.encodes) out.push_back({e.destroyed_before, e.force_key});
  return out;
}

TEST(VideoPipeline, AnEncoderThatStopsAnsweringIsReplacedAtMostOnceInFiveSeconds) {
  Rig rig;
  stream_720p30(rig, 160);
  // The first encoder stops at its second picture, its replacement at its first.
  rig.log.encode_failures = {"", kStoppedText, kStoppedText};
  ASSERT_TRUE(rig.run().ok());

  ASSERT_EQ(rig.log.created.size(), 3u);
  EXPECT_EQ(rig.log.created[1], rig.log.created[0]);
  EXPECT_EQ(rig.log.created[2], rig.log.created[0]);
  const auto calls = encodes_by_encoder(rig.log);
  ASSERT_GT(calls.size(), 5u);
  // No picture goes to a stopped encoder; each replacement starts with a key frame.
  EXPECT_EQ(calls[0], std::make_pair(0, false));
  EXPECT_EQ(calls[1], std::make_pair(0, false));
  EXPECT_EQ(calls[2], std::make_pair(1, true));
  EXPECT_EQ(calls[3], std::make_pair(2, true));
  for (std::size_t i = 4; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(2, false)) << i;
  // The second replacement waited for the pause after the first, dropping the pictures between.
  const std::int64_t between = rig.log.encodes[3].timestamp - rig.log.encodes[2].timestamp;
  EXPECT_GE(between, 50'000'000);
  EXPECT_LT(between, 50'000'000 + 2 * 333'333);
  EXPECT_EQ(rig.host.frames.back().frame_no, rig.host.frames.size());
  EXPECT_EQ(rig.host.frames[1].flags & kFrameKey, kFrameKey);
  const std::string line = "[ENCODE] El codificador no respondió: se creó otro, que sigue con un cuadro clave";
  EXPECT_EQ(rig.host.logs, (std::vector<std::string>{line, line}));
  EXPECT_TRUE(rig.host.errors.empty());
}

TEST(VideoPipeline, AStoppedEncoderThatCannotBeReplacedIsTriedAgainAfterThePause) {
  Rig rig;
  stream_720p30(rig, 200);
  rig.log.encode_failures = {kStoppedText};
  rig.host.edits[1] = [&rig](PipelineSettings&) { rig.platform.encoder_error = "Sin sesiones libres"; };
  rig.host.edits[60] = [&rig](PipelineSettings&) { rig.platform.encoder_error.clear(); };
  ASSERT_TRUE(rig.run().ok());

  // The first error is the session's first: reported as always.
  EXPECT_EQ(rig.host.errors, (std::vector<std::string>{"Codificador: " + std::string(kStoppedText)}));
  ASSERT_EQ(rig.log.created.size(), 3u);  // the first, the refused try, the replacement
  const auto calls = encodes_by_encoder(rig.log);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_pair(1, true));
  EXPECT_GE(rig.log.encodes[1].timestamp - rig.log.encodes[0].timestamp, 50'000'000);
  EXPECT_EQ(rig.host.logs,
            (std::vector<std::string>{
                "[ENCODE] Error: " + std::string(kStoppedText),
                "[ENCODE] El codificador no respondió y no se pudo crear otro: Sin sesiones libres",
                "[ENCODE] El codificador no respondió: se creó otro, que sigue con un cuadro clave"}));
}

// A library encoder that stops answering reports it as the Windows encoder does: one that was
// fed and gave no unit for 2 s, or whose send failed. The pipeline replaces it with a new one
// that starts with a key frame, and says so in the log; the stream goes on without a gap in its
// numbering.
TEST(VideoPipeline, ALibraryEncoderThatStopsAnsweringIsReplaced) {
  struct Case {
    const char* what;
    LibraryScript script;
    std::size_t first_unanswered;   // encode call (from 0) of the first picture it left unanswered
    std::int64_t stop_after_100ns;  // from that call to the stopped encoder's last call
  };
  const Case cases[] = {
      {"it gives units for five pictures, then none", {5, -1}, 5, 20'000'000},
      {"its send fails after the first picture", {-1, 1}, 1, 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    stream_720p30(rig, 120);
    rig.platform.libraries.emplace(std::deque<LibraryScript>{c.script});
    ASSERT_TRUE(rig.run().ok()) << c.what;

    ASSERT_EQ(rig.log.created.size(), 2u) << c.what;
    EXPECT_EQ(rig.log.created[1], rig.log.created[0]) << c.what;
    const auto calls = encodes_by_encoder(rig.log);
    // No picture goes to the stopped encoder after the call that found it stopped; its
    // replacement takes the next tick's picture as a key frame.
    std::size_t first_of_replacement = 0;
    while (first_of_replacement < calls.size() && calls[first_of_replacement].first == 0) {
      ++first_of_replacement;
    }
    ASSERT_LT(first_of_replacement, calls.size()) << c.what;
    EXPECT_EQ(calls[first_of_replacement], std::make_pair(1, true)) << c.what;
    for (std::size_t i = first_of_replacement + 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i], std::make_pair(1, false)) << c.what << " " << i;
    }
    const std::int64_t waited = rig.log.encodes[first_of_replacement - 1].timestamp -
                                rig.log.encodes[c.first_unanswered].timestamp;
    EXPECT_GE(waited, c.stop_after_100ns) << c.what;
    EXPECT_LT(waited, c.stop_after_100ns + 333'334) << c.what;  // found at the tick it happened

    const std::string line = "[ENCODE] El codificador no respondió: se creó otro, que sigue con un cuadro clave";
    EXPECT_EQ(rig.host.logs, (std::vector<std::string>{line})) << c.what;
    EXPECT_TRUE(rig.host.errors.empty()) << c.what;
    // Every picture answered went out, numbered without a gap; the replacement's first is a key.
    const std::size_t answered_before = c.first_unanswered;
    ASSERT_EQ(rig.host.frames.size(), answered_before + (calls.size() - first_of_replacement)) << c.what;
    for (std::size_t i = 0; i < rig.host.frames.size(); ++i) {
      EXPECT_EQ(rig.host.frames[i].frame_no, i + 1) << c.what;
    }
    EXPECT_EQ(rig.host.frames[answered_before].flags & kFrameKey, kFrameKey) << c.what;
  }
}

TEST(VideoPipeline, StatisticsOncePerSecond) {
  Rig rig;
  rig.monitor({3000, 2000});
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.fps = 30;
  rig.host.base.resolution = "vert_split";
  rig.host.base.target_peer_ip = "192.168.1.20";
  rig.host.bytes_per_tick = 12'500;  // 375,000 bytes a second = 3 Mbps
  rig.host.ticks_to_run = 65;  // a little over two seconds
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.host.stats.size(), 2u);
  const PipelineStats& s = rig.host.stats[0];
  EXPECT_NEAR(s.fps, 30.0f, 1.0f);
  EXPECT_NEAR(s.bitrate_mbps, 3.0f, 0.15f);
  EXPECT_EQ(s.width, 1080u);
  EXPECT_EQ(s.height, 1312u);
  EXPECT_EQ(s.codec, kCodecHevc);
  EXPECT_FALSE(s.hdr);
  EXPECT_FALSE(s.window_capture);
  EXPECT_FALSE(s.privacy);
  EXPECT_EQ(s.connected_peer, "192.168.1.20");
}

// Frames the queue to the media sender could not take (pictures left out while it was full,
// frames it refused) are counted for the whole session and are not part of the frame rate.
TEST(VideoPipeline, StatisticsCountTheFramesTheQueueCouldNotTake) {
  Rig rig;
  rig.monitor({1280, 720});
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.fps = 30;
  rig.host.ticks_to_run = 65;
  for (int t = 10; t < 20; ++t) rig.host.full_at.insert(t);
  rig.host.drop_offers = {3, 30};  // the frames of ticks 3 and 40
  ASSERT_TRUE(rig.run().ok());
  // Windows of 1.033323 s: ticks 0 to 31 (10 left out, 1 refused, 21 queued), then ticks 32 to
  // 62 (1 refused, 30 queued).
  ASSERT_EQ(rig.host.stats.size(), 2u);
  const float window = static_cast<float>(1'033'323 / 1e6);
  EXPECT_FLOAT_EQ(rig.host.stats[0].fps, 21.0f / window);
  EXPECT_EQ(rig.host.stats[0].dropped_frames, 11u);
  EXPECT_FLOAT_EQ(rig.host.stats[1].fps, 30.0f / window);
  EXPECT_EQ(rig.host.stats[1].dropped_frames, 12u);
}

TEST(VideoPipeline, StillScreenReencodesTheKeptPictureAtFullRate) {
  Rig rig;
  rig.monitor({800, 600}, 1);  // one new frame, then the screen stays still
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 6;
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.host.frames.size(), 6u);
  for (const auto& e : rig.log.encodes) EXPECT_EQ(e.picture.stride, 1u);

  Rig empty;  // nothing captured yet: nothing to encode
  empty.monitor({800, 600}, 0);
  empty.host.base.hdr_mode = "sdr";
  empty.host.ticks_to_run = 3;
  ASSERT_TRUE(empty.run().ok());
  EXPECT_TRUE(empty.host.frames.empty());
}

TEST(VideoPipeline, LostDuplicationIsReopenedAfterAPause) {
  Rig rig;
  FakeMonitor& m = rig.monitor({1280, 720}, 1);
  m.script.push_back({MonitorCapture::Grab::Failed, {}});
  m.script.push_back({MonitorCapture::Grab::Failed, {}});
  rig.monitor({1920, 1080});
  rig.platform.monitor_open_errors = {"", "DXGI DuplicateOutput falló: x"};
  rig.host.base.hdr_mode = "hdr";
  rig.host.ticks_to_run = 4;
  ASSERT_TRUE(rig.run().ok());
  // Start, a failed reopening (old one kept), a successful one.
  EXPECT_EQ(rig.log.monitor_opens, 3);
  EXPECT_EQ(rig.log.monitor_open_hdr, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(std::count(rig.clock.sleeps.begin(), rig.clock.sleeps.end(), 80'000), 2);
  // Ticks 1 and 2 had no picture; tick 3 captures from the new duplication.
  ASSERT_EQ(rig.host.frames.size(), 2u);
  EXPECT_EQ(rig.host.frames[1].width, 1920);
  EXPECT_TRUE(rig.host.errors.empty());
}

TEST(VideoPipeline, HdrDecisionAtStart) {
  struct Case {
    const char* mode;
    bool probe;
    int probes;
    bool want;
    const char* log;
  };
  const Case cases[] = {
      {"auto", true, 1, true, "[HDR AUTO] Detección inicial: HDR real (10-bit PQ)"},
      {"auto", false, 1, false, "[HDR AUTO] Detección inicial: SDR (8-bit, sin HDR)"},
      {"hdr", false, 0, true, nullptr},
      {"sdr", true, 0, false, nullptr},
      {"HDR", true, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeMonitor& m = rig.monitor({1920, 1080}, 1000, PixelFormat::Rgba16F);
    m.is_hdr = true;
    rig.platform.probe_result = c.probe;
    rig.host.base.hdr_mode = c.mode;
    ASSERT_TRUE(rig.run().ok()) << c.mode;
    EXPECT_EQ(rig.platform.probes, c.probes) << c.mode;
    EXPECT_EQ(rig.log.monitor_open_hdr[0], c.want) << c.mode;
    EXPECT_EQ(rig.log.created[0].hdr, c.want) << c.mode;
    if (c.log) {
      EXPECT_EQ(rig.host.logs, (std::vector<std::string>{c.log})) << c.mode;
    } else {
      EXPECT_TRUE(rig.host.logs.empty()) << c.mode;
    }
    EXPECT_EQ(rig.log.encodes[0].picture.hdr, c.want) << c.mode;
    EXPECT_EQ(rig.log.encodes[0].sdr_white, 2.5f);
  }
}

TEST(VideoPipeline, StartFailuresEndTheSessionWithTheirText) {
  {
    Rig rig;
    rig.platform.monitor_open_errors = {"Sin salida DXGI: x"};
    EXPECT_EQ(rig.run().error_text(), "Sin salida DXGI: x");
  }
  {
    Rig rig;
    rig.host.base.window_capture = true;
    rig.platform.window_list.clear();
    EXPECT_EQ(rig.run().error_text(), "No se encontró la ventana del juego para capturar con WGC");
  }
  {
    Rig rig;
    rig.host.base.window_capture = true;
    rig.platform.window_open_error = "Clase no registrada (0x80040154)";
    EXPECT_EQ(rig.run().error_text(), "WGC start: Clase no registrada (0x80040154)");
  }
  {
    Rig rig;
    rig.monitor({1920, 1080});
    rig.platform.encoder_error = "No hay codificador por hardware para AV1";
    EXPECT_EQ(rig.run().error_text(), "No hay codificador por hardware para AV1");
  }
  {
    Rig rig;
    rig.monitor({1920, 1080});
    rig.platform.fallback_error = "Sin textura privacidad";
    EXPECT_EQ(rig.run().error_text(), "Sin textura privacidad");
  }
}

TEST(VideoPipeline, WindowCaptureFollowsTheWindow) {
  Rig rig;
  rig.host.base.window_capture = true;
  rig.host.base.target_window_exe = "game.exe";
  rig.host.base.ultrawide_fit = "bars";
  rig.host.base.hdr_passthrough = true;
  rig.host.ticks_to_run = 6;
  auto first = std::make_unique<FakeWindow>();
  FakeWindow* w1 = first.get();
  rig.platform.windows.push_back(std::move(first));
  auto second = std::make_unique<FakeWindow>();
  FakeWindow* w2 = second.get();
  rig.platform.windows.push_back(std::move(second));
  // Tick 0: no frame yet. Tick 1: a 1600 x 900 half-float client area. Tick 2: the window
  // closes; the next one opens with an empty slot. Tick 4: its first frame arrives.
  rig.host.edits[1] = [&](PipelineSettings&) { w1->slot = make_picture(1600, 900, PixelFormat::Rgba16F, 5); };
  rig.host.edits[2] = [&](PipelineSettings&) { w1->is_closed = true; };
  rig.host.edits[4] = [&](PipelineSettings&) { w2->slot = make_picture(1024, 768, PixelFormat::Bgra8, 6); };
  ASSERT_TRUE(rig.run().ok());
  EXPECT_EQ(rig.log.created[0], (EncoderParams{1920, 1080, 1920, 1080, 60, 40, kCodecHevc, false}));
  EXPECT_EQ(rig.log.window_opens, 2);
  ASSERT_EQ(rig.platform.window_searches.size(), 2u);
  EXPECT_EQ(rig.platform.window_searches[1].first, "game.exe");
  // Frames: tick 1 (new size, HDR passthrough), tick 4 and 5 from the new window.
  ASSERT_EQ(rig.log.encodes.size(), 3u);
  EXPECT_EQ(rig.log.encodes[0].params, (EncoderParams{1600, 900, 1600, 900, 60, 40, kCodecHevc, true}));
  EXPECT_TRUE(rig.log.encodes[0].letterbox);
  EXPECT_EQ(rig.log.encodes[0].sdr_white, 3.0f);
  EXPECT_EQ(rig.host.frames[0].flags & kFrameHdr, kFrameHdr);
  EXPECT_EQ(rig.log.encodes[1].picture.stride, 6u);
  EXPECT_EQ(rig.log.encodes[1].params.source_width, 1024u);
  ASSERT_EQ(rig.host.stats.size(), 0u);
}

TEST(VideoPipeline, ZeroFrameRateAndOnePixelPicturesStayUsable) {
  Rig rig;
  FakeMonitor& m = rig.monitor({1, 1}, 1);
  m.script.push_back({MonitorCapture::Grab::New, make_picture(3, 1)});
  rig.host.base.hdr_mode = "sdr";
  rig.host.base.fps = 0;
  rig.host.ticks_to_run = 3;
  ASSERT_TRUE(rig.run().ok());
  ASSERT_EQ(rig.log.created.size(), 2u);
  EXPECT_EQ(rig.log.created[0], (EncoderParams{1, 1, 2, 2, 1, 40, kCodecHevc, false}));
  EXPECT_EQ(rig.log.created[1], (EncoderParams{3, 1, 2, 2, 1, 40, kCodecHevc, false}));
  EXPECT_EQ(rig.host.frames[1].width, 2);
  for (std::int64_t s : rig.clock.sleeps) EXPECT_EQ(s, 33'333 - 2'000);
}

TEST(VideoPipeline, AStopFoundAtTheFirstTickEndsAfterIt) {
  Rig rig;
  rig.monitor({640, 480});
  rig.host.base.hdr_mode = "sdr";
  rig.host.ticks_to_run = 1;
  ASSERT_TRUE(rig.run().ok());
  EXPECT_EQ(rig.host.frames.size(), 1u);
}

}  // namespace
}  // namespace kq
