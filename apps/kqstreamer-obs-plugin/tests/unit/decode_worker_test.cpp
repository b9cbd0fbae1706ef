#include "decode/decode_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fake_obs_api.h"
#include "decode/stream_choice.h"
#include "hub/hub.h"
#include "kq/proto/media.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using obs::Source;

TEST(TimestampSmoothing, Table) {
  struct Step {
    std::uint64_t sender_us;
    std::uint64_t now_ns;
    std::uint64_t expected;
  };
  TimestampAnchor anchor;
  const Step steps[] = {
      {1'000'000, 50'000'000'000, 50'000'000'000},    // first frame anchors
      {1'016'666, 50'020'000'000, 50'016'666'000},    // spacing follows the sender
      {1'200'000, 50'000'000'000, 50'200'000'000},    // 200 ms ahead of OBS: kept
      {1'250'000, 50'000'000'000, 50'250'000'000},    // exactly 250 ms: kept
      {1'250'001, 50'000'000'000, 50'000'000'000},    // beyond 250 ms: re-anchored
      {1'000'000, 51'000'000'000, 51'000'000'000},    // sender time going back: re-anchored
      {1'000'000 + 300'000, 51'000'000'000, 51'000'000'000},  // 300 ms ahead: re-anchored
  };
  for (const Step& s : steps) {
    EXPECT_EQ(smooth_timestamp(anchor, s.sender_us, s.now_ns), s.expected) << s.sender_us;
  }
  // A huge jump saturates instead of wrapping, and so re-anchors.
  TimestampAnchor a{true, 0, 10};
  EXPECT_EQ(smooth_timestamp(a, 0xFFFFFFFFFFFFFFFFull, 20), 20u);
}

TEST(NoSignalCard, Pixels) {
  const auto card = draw_no_signal_card();
  ASSERT_EQ(card.size(), 3686400u);
  std::size_t accent = 0;
  for (std::uint32_t y = 0; y < kCardHeight; ++y) {
    for (std::uint32_t x = 0; x < kCardWidth; ++x) {
      const std::uint8_t* p = card.data() + (y * kCardWidth + x) * 4;
      ASSERT_EQ(p[3], 255);
      if (p[0] == 255 && p[1] == 212 && p[2] == 0) {
        ++accent;
      } else {
        ASSERT_TRUE(p[0] == 14 && p[1] == 11 && p[2] == 6) << x << "," << y;
      }
    }
  }
  // Frame: 1280*720 - 1268*708; bar: 41 rows x 641 columns.
  EXPECT_EQ(accent, 1280u * 720 - 1268u * 708 + 41u * 641);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return card[(y * kCardWidth + x) * 4 + 1]; };
  EXPECT_EQ(at(5, 100), 212);
  EXPECT_EQ(at(6, 100), 11);
  EXPECT_EQ(at(1274, 100), 212);
  EXPECT_EQ(at(1273, 100), 11);
  EXPECT_EQ(at(320, 340), 212);
  EXPECT_EQ(at(960, 380), 212);
  EXPECT_EQ(at(961, 380), 11);
  EXPECT_EQ(at(320, 381), 11);
  EXPECT_EQ(at(319, 339), 11);
}

// A decoder that, like FFmpeg, makes a 4 x 2 picture (plane 0 filled with the first payload
// byte) of every frame it takes, whether or not it has the frames that one refers to. A second
// payload byte names the frame's sender: a frame of a sender other than the first one breaks
// the decoder (as the parameter sets and references of another stream would). A frame whose
// first byte is kRefused is not taken, as FFmpeg refuses a packet again after a picture was
// taken out to make room: that picture (plane 0 filled with kRefused) comes back, and the frame
// is lost. A flushable one counts its flushes in `flushed`.
constexpr std::uint8_t kRefused = 0xEF;
class FakeDecoder final : public FrameDecoder {
 public:
  explicit FakeDecoder(std::atomic<int>* flushed) : flushed_(flushed) {}
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t) override {
    lost_ = false;
    if (payload.empty()) return std::nullopt;
    if (payload.size() > 1) {
      if (sender_ == 0) sender_ = payload[1];
      if (payload[1] != sender_) failed_ = true;
    }
    if (failed_) return std::nullopt;
    lost_ = payload[0] == kRefused;
    DecodedPicture p;
    p.width = 4;
    p.height = 2;
    p.linesize0 = p.linesize1 = 4;
    p.plane0.assign(8, payload[0]);
    p.plane1.assign(4, 128);
    return p;
  }
  bool failed() const override { return failed_; }
  bool lost_frame() const override { return lost_; }
  bool flush() override {
    if (flushed_ == nullptr || failed_) return false;
    ++*flushed_;
    lost_ = false;
    return true;
  }

 private:
  std::atomic<int>* flushed_;
  std::uint8_t sender_ = 0;
  bool failed_ = false;
  bool lost_ = false;
};

// A worker over a fake hub, stopped when the run goes out of scope: the sources it outputs to
// are declared before the run, so that they outlive its worker.
struct WorkerRun {
  std::shared_ptr<HubState> hub = std::make_shared<HubState>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(8);
  std::atomic<int> created{0};
  std::atomic<int> flushed{0};
  std::mutex reports_mutex;
  std::vector<StatusSnapshot> reports;
  void start(WorkerKind kind, bool flushable = true) {
    WorkerOptions options;
    options.kind = kind;
    options.factory = [this, flushable](std::uint8_t, std::uint16_t, std::uint16_t,
                                        bool) -> Result<std::unique_ptr<FrameDecoder>> {
      ++created;
      return std::unique_ptr<FrameDecoder>(std::make_unique<FakeDecoder>(flushable ? &flushed : nullptr));
    };
    options.report = [this](const StatusSnapshot& s) {
      std::lock_guard<std::mutex> lock(reports_mutex);
      reports.push_back(s);
    };
    ASSERT_TRUE(hub->threads.start([h = hub, q = queue, options] { decode_worker(h, q, options); }));
  }
  ~WorkerRun() {
    hub->shutdown.store(true);
    hub->threads.join_all();
  }
};

ReceivedFrame frame(std::uint8_t first, std::uint16_t width, std::string sender, std::uint32_t frame_no = 1,
                    std::uint8_t flags = kFrameKey) {
  ReceivedFrame f;
  f.payload = {first};
  f.width = width;
  f.height = 1080;
  f.codec = 1;
  f.flags = flags;
  f.frame_no = frame_no;
  f.sender_ip = std::move(sender);
  return f;
}

// Pictures (not cards) a fake source received, by the first byte of plane 0.
std::vector<int> pictures_of(Source& s) {
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  std::vector<int> out;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    if (!s.null_frames[i] && s.frames[i].format != obs::VIDEO_FORMAT_BGRA) out.push_back(s.plane0[i][0]);
  }
  return out;
}

std::size_t cards_of(Source& s) {
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  return static_cast<std::size_t>(std::count_if(s.frames.begin(), s.frames.end(), [](const obs::SourceFrame2& f) {
    return f.format == obs::VIDEO_FORMAT_BGRA;
  }));
}

std::size_t frames_of(Source& s) {
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  return s.frames.size();
}

TEST(DecodeWorker, CardWhileNothingArrivesThenPicturesForMatchingSources) {
  test::use_fake_obs();
  Source automatic{"a", {}, {}, {}}, pinned{"p", {}, {}, {}};
  WorkerRun run;
  run.hub->video_sources.insert(1, {"", &automatic, true});
  run.hub->video_sources.insert(2, {"192.168.1.30", &pinned, true});
  run.start(WorkerKind::MainVideo);
  // The card follows the first empty wait of a quarter second; a busy machine takes longer.
  for (int i = 0; i < 1000 && (frames_of(automatic) < 1 || frames_of(pinned) < 1); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    ASSERT_GE(automatic.frames.size(), 1u);
    ASSERT_GE(pinned.frames.size(), 1u);  // the card goes to every source
    const auto& card = automatic.frames[0];
    EXPECT_EQ(card.format, obs::VIDEO_FORMAT_BGRA);
    EXPECT_EQ(card.width, 1280u);
    EXPECT_EQ(card.linesize[0], 5120u);
    EXPECT_EQ(card.range, obs::VIDEO_RANGE_FULL);
    EXPECT_EQ(card.trc, obs::VIDEO_TRC_SRGB);
    automatic.frames.clear();
    automatic.null_frames.clear();
    pinned.frames.clear();
    pinned.null_frames.clear();
  }
  ASSERT_TRUE(run.queue->try_push(frame(7, 1920, "10.0.0.9", 1)));
  ASSERT_TRUE(run.queue->try_push(frame(8, 1920, "10.0.0.9", 2, 0)));
  ASSERT_TRUE(run.queue->try_push(frame(9, 2560, "10.0.0.9", 3)));
  for (int i = 0; i < 100 && frames_of(automatic) < 3; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  // Three pictures; a new decoder or a size change never blanks the source in between.
  ASSERT_EQ(automatic.null_frames, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(automatic.frames[1].format, obs::VIDEO_FORMAT_NV12);
  EXPECT_EQ(automatic.frames[1].range, obs::VIDEO_RANGE_PARTIAL);
  EXPECT_EQ(automatic.frames[1].width, 4u);
  EXPECT_EQ(automatic.frames[1].trc, obs::VIDEO_TRC_DEFAULT);
  EXPECT_TRUE(pinned.frames.empty());  // another sender
  EXPECT_EQ(run.hub->current_peer.get(), "10.0.0.9");
  EXPECT_EQ(run.created.load(), 2);
}

// A source that names a sender has had no picture, so its card is due; the sender's first
// frame (not a key frame) is skipped while its key frame waits in the queue. The card does not
// go out before that key frame's picture: on a busy machine it would hold the picture back.
TEST(DecodeWorker, NoCardWhileTheNamedSendersFrameWaits) {
  test::use_fake_obs();
  Source named{"n", {}, {}, {}};
  WorkerRun run;
  run.hub->video_sources.insert(1, {"10.0.0.5", &named, true});
  for (ReceivedFrame f : {frame(7, 1920, "10.0.0.5", 1, 0), frame(8, 1920, "10.0.0.5", 2)}) {
    f.place = SenderPlace::Chosen;  // as the receivers mark a named sender's frames
    ASSERT_TRUE(run.queue->try_push(std::move(f)));
  }
  run.start(WorkerKind::MainVideo);
  for (int i = 0; i < 500 && frames_of(named) < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pictures_of(named), std::vector<int>{8});
  EXPECT_EQ(cards_of(named), 0u);
}

TEST(DecodeWorker, StatusReportsKeepTheLastPictureAndFallToZeroFps) {
  test::use_fake_obs();
  WorkerRun run;
  run.start(WorkerKind::MainVideo);
  ASSERT_TRUE(run.queue->try_push(frame(7, 1920, "10.0.0.9")));
  // A report every 2 s: the second one is due about 4 s after the picture, later on a busy
  // machine.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> lock(run.reports_mutex);
      if (run.reports.size() >= 2) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::lock_guard<std::mutex> lock(run.reports_mutex);
  ASSERT_GE(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].receiving_from, "10.0.0.9");
  EXPECT_EQ(run.reports[0].codec, "H.264 (AVC)");
  EXPECT_EQ(run.reports[0].width, 4u);
  EXPECT_GT(run.reports[0].fps, 0.0f);
  EXPECT_EQ(run.reports[1].receiving_from, "10.0.0.9");
  EXPECT_EQ(run.reports[1].fps, 0.0f);
}

TEST(DecodeWorker, WebcamGetsNoCardAndLeavesCurrentPeerAlone) {
  test::use_fake_obs();
  Source cam{"c", {}, {}, {}};
  WorkerRun run;
  run.hub->webcam_sources.insert(1, {"", &cam, false});
  run.start(WorkerKind::Webcam);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(frames_of(cam), 0u);
  auto f = frame(3, 640, "10.0.0.4");
  f.flags = kFrameKey | kFrameHdr;
  ASSERT_TRUE(run.queue->try_push(std::move(f)));
  for (int i = 0; i < 100 && frames_of(cam) < 1; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  ASSERT_EQ(cam.null_frames, (std::vector<bool>{false}));
  EXPECT_EQ(cam.frames[0].format, obs::VIDEO_FORMAT_NV12);
  EXPECT_EQ(run.hub->current_peer.get(), "");
}

// A decoder scripted by the first payload byte: 0xEE reports a failure, 0x10 and up give a
// 4 x 2 P010 picture whose samples hold the byte in their top half, others a 4 x 2 NV12 picture.
class ScriptedDecoder final : public FrameDecoder {
 public:
  explicit ScriptedDecoder(bool marks_p010) : marks_p010_(marks_p010) {}
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t) override {
    if (payload.empty()) return std::nullopt;
    if (payload[0] == 0xEE) {
      failed_ = true;
      return std::nullopt;
    }
    DecodedPicture p;
    p.width = 4;
    p.height = 2;
    p.p010 = payload[0] >= 0x10;
    const std::uint32_t b = p.p010 ? 2 : 1;
    p.linesize0 = p.linesize1 = 4 * b;
    for (int i = 0; i < 8; ++i) {
      if (p.p010) p.plane0.push_back(0x3F);
      p.plane0.push_back(payload[0]);
    }
    for (int i = 0; i < 4; ++i) {
      if (p.p010) p.plane1.push_back(0x3F);
      p.plane1.push_back(static_cast<std::uint8_t>(0x80 + i));
    }
    return p;
  }
  bool marks_p010() const override { return marks_p010_; }
  bool failed() const override { return failed_; }

 private:
  bool marks_p010_;
  bool failed_ = false;
};

struct ScriptedRun {
  std::shared_ptr<HubState> hub = std::make_shared<HubState>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(8);
  std::mutex mutex;
  std::vector<std::string> created;  // "codec/hdr" of every factory call
  void start(WorkerKind kind, bool marks_p010) {
    WorkerOptions options;
    options.kind = kind;
    options.factory = [this, marks_p010](std::uint8_t codec, std::uint16_t, std::uint16_t, bool hdr) -> DecoderResult {
      std::lock_guard<std::mutex> lock(mutex);
      created.push_back(std::to_string(codec) + "/" + (hdr ? "hdr" : "sdr"));
      return std::unique_ptr<FrameDecoder>(std::make_unique<ScriptedDecoder>(marks_p010));
    };
    options.report = [](const StatusSnapshot&) {};
    ASSERT_TRUE(hub->threads.start([h = hub, q = queue, options] { decode_worker(h, q, options); }));
  }
  std::vector<std::string> made() {
    std::lock_guard<std::mutex> lock(mutex);
    return created;
  }
  ~ScriptedRun() {
    hub->shutdown.store(true);
    hub->threads.join_all();
  }
};

ReceivedFrame coded(std::uint8_t first, std::uint8_t codec, std::uint8_t flags) {
  ReceivedFrame f;
  f.payload = {first};
  f.width = 1920;
  f.height = 1080;
  f.codec = codec;
  f.flags = flags;
  f.sender_ip = "10.0.0.9";
  return f;
}

// Feeds frames one at a time, each after the previous one has been taken; frames without a
// number are numbered 1, 2, 3... in the order given.
void feed(FrameQueue& queue, std::vector<ReceivedFrame> frames) {
  std::uint32_t frame_no = 0;
  for (ReceivedFrame& f : frames) {
    ++frame_no;
    if (f.frame_no == 0) f.frame_no = frame_no;
    ASSERT_TRUE(queue.try_push(std::move(f)));
    for (int i = 0; i < 200 && queue.size() > 0; ++i) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
}

TEST(DecodeWorker, AFailedDecoderIsMadeAgainAtTheNextKeyFrame) {
  test::use_fake_obs();
  Source automatic{"a", {}, {}, {}};
  ScriptedRun run;
  run.hub->video_sources.insert(1, {"", &automatic, true});
  run.start(WorkerKind::MainVideo, true);
  feed(*run.queue, {coded(1, kCodecH264, kFrameKey), coded(0xEE, kCodecH264, 0), coded(2, kCodecH264, 0),
                    coded(3, kCodecH264, 0), coded(4, kCodecH264, kFrameKey), coded(5, kCodecH264, 0)});
  EXPECT_EQ(run.made(), (std::vector<std::string>{"1/sdr", "1/sdr"}));
  EXPECT_EQ(pictures_of(automatic), (std::vector<int>{1, 4, 5}));
}

TEST(DecodeWorker, HdrMarkDecidesTheRemakeTable) {
  struct Case {
    const char* what;
    bool marks_p010;
    std::vector<ReceivedFrame> frames;
    std::vector<std::string> made;
  };
  const Case cases[] = {
      {"MF: HDR on H.264 changes nothing (no P010 there)", true,
       {coded(1, kCodecH264, kFrameKey), coded(2, kCodecH264, kFrameHdr), coded(3, kCodecH264, 0)}, {"1/sdr"}},
      {"MF: HDR on HEVC makes a P010 decoder and back", true,
       {coded(1, kCodecHevc, kFrameKey), coded(2, kCodecHevc, kFrameKey | kFrameHdr),
        coded(3, kCodecHevc, kFrameHdr), coded(4, kCodecHevc, kFrameKey)},
       {"0/sdr", "0/hdr", "0/sdr"}},
      {"FFmpeg: the HDR request itself", false,
       {coded(1, kCodecH264, kFrameKey), coded(2, kCodecH264, kFrameKey | kFrameHdr),
        coded(3, kCodecH264, kFrameHdr)},
       {"1/sdr", "1/hdr"}},
      {"a change on a frame that is not a key frame waits for the key frame", false,
       {coded(1, kCodecH264, kFrameKey), coded(2, kCodecH264, kFrameHdr), coded(3, kCodecH264, kFrameHdr),
        coded(4, kCodecH264, kFrameKey | kFrameHdr)},
       {"1/sdr", "1/hdr"}},
  };
  for (const Case& c : cases) {
    test::use_fake_obs();
    ScriptedRun run;
    run.start(WorkerKind::MainVideo, c.marks_p010);
    feed(*run.queue, c.frames);
    EXPECT_EQ(run.made(), c.made) << c.what;
  }
}

TEST(DecodeWorker, P010PicturesGoOutAsPqToAutoHdrSourcesAndAsNv12ToTheWebcam) {
  test::use_fake_obs();
  Source hdr_on{"on", {}, {}, {}}, hdr_off{"off", {}, {}, {}}, cam{"cam", {}, {}, {}};
  {
    ScriptedRun video;
    video.hub->video_sources.insert(1, {"", &hdr_on, true});
    video.hub->video_sources.insert(2, {"", &hdr_off, false});
    video.start(WorkerKind::MainVideo, true);
    feed(*video.queue, {coded(0x20, kCodecHevc, kFrameKey | kFrameHdr)});
  }
  {
    ScriptedRun webcam;
    webcam.hub->webcam_sources.insert(1, {"", &cam, false});
    webcam.start(WorkerKind::Webcam, true);
    feed(*webcam.queue, {coded(0x20, kCodecHevc, kFrameKey | kFrameHdr)});
  }
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  for (Source* s : {&hdr_on, &hdr_off, &cam}) ASSERT_EQ(s->null_frames, (std::vector<bool>{false})) << s->name;
  for (Source* s : {&hdr_on, &hdr_off}) {
    const obs::SourceFrame2& f = s->frames[0];
    EXPECT_EQ(f.format, obs::VIDEO_FORMAT_P010) << s->name;
    EXPECT_EQ(f.linesize[0], 8u) << s->name;
    EXPECT_EQ(f.color_matrix[0], static_cast<float>(obs::VIDEO_CS_2100_PQ)) << s->name;
    EXPECT_EQ(f.color_matrix[2], static_cast<float>(obs::VIDEO_FORMAT_P010)) << s->name;
    EXPECT_EQ(s->plane0[0].size(), 16u) << s->name;
  }
  EXPECT_EQ(hdr_on.frames[0].trc, obs::VIDEO_TRC_PQ);
  EXPECT_EQ(hdr_off.frames[0].trc, obs::VIDEO_TRC_DEFAULT);
  const obs::SourceFrame2& f = cam.frames[0];
  EXPECT_EQ(f.format, obs::VIDEO_FORMAT_NV12);
  EXPECT_EQ(f.trc, obs::VIDEO_TRC_DEFAULT);
  EXPECT_EQ(f.linesize[0], 4u);
  EXPECT_EQ(f.color_matrix[0], static_cast<float>(obs::VIDEO_CS_709));
  EXPECT_EQ(cam.plane0[0], std::vector<std::uint8_t>(8, 0x20));
  EXPECT_EQ(cam.plane1[0], (std::vector<std::uint8_t>{0x80, 0x81, 0x82, 0x83}));
}

// Sender n sends from 10.0.0.n.
ReceivedFrame of_sender(std::uint8_t sender, std::uint8_t value, std::uint32_t frame_no, std::uint8_t flags,
                        std::uint16_t width = 1920) {
  ReceivedFrame f;
  f.payload = {value, sender};
  f.width = width;
  f.height = 1080;
  f.codec = kCodecH264;
  f.flags = flags;
  f.frame_no = frame_no;
  f.sender_ip = "10.0.0." + std::to_string(sender);
  return f;
}

TEST(DecodeWorker, TwoSendersAreDecodedApartAndEachSourceShowsOne) {
  for (const WorkerKind kind : {WorkerKind::MainVideo, WorkerKind::Webcam}) {
    const bool webcam = kind == WorkerKind::Webcam;
    test::use_fake_obs();
    Source first{"first", {}, {}, {}}, second{"second", {}, {}, {}}, automatic{"auto", {}, {}, {}};
    WorkerRun run;
    const std::pair<std::string, Source*> sources[] = {{"10.0.0.1", &first}, {"10.0.0.2", &second}, {"", &automatic}};
    std::uint64_t id = 0;
    for (const auto& [target, source] : sources) {
      if (webcam) run.hub->webcam_sources.insert(++id, {target, source, false});
      else run.hub->video_sources.insert(++id, {target, source, true});
    }
    run.start(kind);
    // The two senders' frames interleaved, as one queue carries them.
    feed(*run.queue, {of_sender(1, 11, 1, kFrameKey), of_sender(2, 21, 1, kFrameKey), of_sender(1, 12, 2, 0),
                      of_sender(2, 22, 2, 0), of_sender(1, 13, 3, 0), of_sender(2, 23, 3, 0)});
    EXPECT_EQ(run.created.load(), 2);
    EXPECT_EQ(pictures_of(first), (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(pictures_of(second), (std::vector<int>{21, 22, 23}));
    EXPECT_EQ(pictures_of(automatic), (std::vector<int>{11, 12, 13}));  // the first sender, only
    EXPECT_EQ(run.hub->current_peer.get(), webcam ? "" : "10.0.0.1");
  }
}

TEST(DecodeWorker, TheAutomaticChoiceLeavesASenderOnlyAfterTwoSecondsOfSilence) {
  test::use_fake_obs();
  Source automatic{"auto", {}, {}, {}}, absent{"absent", {}, {}, {}};
  WorkerRun run;
  run.hub->video_sources.insert(1, {"", &automatic, true});
  run.hub->video_sources.insert(2, {"10.0.0.3", &absent, true});
  run.start(WorkerKind::MainVideo);
  feed(*run.queue, {of_sender(1, 1, 1, kFrameKey)});
  {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    absent.frames.clear();
    absent.null_frames.clear();
    absent.plane0.clear();
    absent.plane1.clear();
  }
  // Sender 2 streams for 3.2 s while sender 1 is silent: frames keep arriving all along.
  const auto silent_since = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> sent_at{{}};  // by frame number
  while (std::chrono::steady_clock::now() - silent_since < 3200ms) {
    const auto no = static_cast<std::uint32_t>(sent_at.size());
    ASSERT_LT(no, 100u);
    // A worker held up on a busy machine fills the queue: the frame waits for room, and counts
    // as sent when the queue takes it.
    const auto frame = of_sender(2, static_cast<std::uint8_t>(100 + no), no, no % 30 == 1 ? kFrameKey : 0);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!run.queue->try_push(frame)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker took no frame for 10 s";
      std::this_thread::sleep_for(5ms);
    }
    sent_at.push_back(std::chrono::steady_clock::now() - silent_since);
    std::this_thread::sleep_for(40ms);
  }
  std::this_thread::sleep_for(50ms);
  const std::vector<int> shown = pictures_of(automatic);
  ASSERT_GE(shown.size(), 4u);
  // Sender 1's picture, then sender 2's from the first frame that came after 2 s of silence
  // on, and nothing of sender 1 again.
  EXPECT_EQ(shown.front(), 1);
  for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_EQ(shown[i], shown[1] + static_cast<int>(i) - 1);
  const auto first_of_second = sent_at[static_cast<std::size_t>(shown[1] - 100)];
  EXPECT_GE(first_of_second, 1900ms);
  EXPECT_EQ(run.hub->current_peer.get(), "10.0.0.2");
  // The source that names a sender that is not sending shows the card, frames or not.
  EXPECT_GE(cards_of(absent), 2u);
  EXPECT_TRUE(pictures_of(absent).empty());
}

// After a loss the stream's decoder is flushed at the key frame, not made anew; only a decoder
// that cannot be flushed, or one that failed, is made again.
TEST(DecodeWorker, AfterALossNoPictureGoesOutUntilAKeyFrameIsDecoded) {
  struct Case {
    const char* what;
    std::vector<ReceivedFrame> frames;
    std::vector<int> shown;
    int made;
    int flushed;
    std::vector<std::string> asked;  // the senders asked for a key frame
  };
  const Case cases[] = {
      {"no loss", {of_sender(1, 1, 1, kFrameKey), of_sender(1, 2, 2, 0), of_sender(1, 3, 3, 0)}, {1, 2, 3}, 1, 0, {}},
      {"a gap in frame numbers",
       {of_sender(1, 1, 1, kFrameKey), of_sender(1, 2, 2, 0), of_sender(1, 4, 4, 0), of_sender(1, 5, 5, 0),
        of_sender(1, 6, 6, kFrameKey), of_sender(1, 7, 7, 0)},
       {1, 2, 6, 7}, 1, 1, {"10.0.0.1"}},
      {"a loss healed by the very next frame, a key frame",
       {of_sender(1, 1, 1, kFrameKey), of_sender(1, 3, 3, kFrameKey), of_sender(1, 4, 4, 0)}, {1, 3, 4}, 1, 1, {}},
      {"joining a stream between key frames",
       {of_sender(1, 1, 7, 0), of_sender(1, 2, 8, 0), of_sender(1, 3, 9, kFrameKey), of_sender(1, 4, 10, 0)},
       {3, 4}, 1, 0, {"10.0.0.1"}},
      {"a new size on a frame that is not a key frame",
       {of_sender(1, 1, 1, kFrameKey), of_sender(1, 2, 2, 0, 2560), of_sender(1, 3, 3, 0, 2560),
        of_sender(1, 4, 4, kFrameKey, 2560), of_sender(1, 5, 5, 0, 2560)},
       {1, 4, 5}, 2, 0, {"10.0.0.1"}},
      {"a decoder error (a frame of another stream) mid-way",
       {of_sender(1, 1, 1, kFrameKey), {}, of_sender(1, 3, 3, 0), of_sender(1, 4, 4, kFrameKey)}, {1, 4}, 2, 0,
       {"10.0.0.1"}},
      {"a frame the decoder did not take (the picture taken out to make room still shows)",
       {of_sender(1, 1, 1, kFrameKey), of_sender(1, 2, 2, 0), of_sender(1, kRefused, 3, 0), of_sender(1, 4, 4, 0),
        of_sender(1, 5, 5, kFrameKey), of_sender(1, 6, 6, 0)},
       {1, 2, kRefused, 5, 6}, 1, 1, {"10.0.0.1"}},
      {"a key frame the decoder did not take",
       {of_sender(1, 1, 1, kFrameKey), of_sender(1, kRefused, 2, kFrameKey), of_sender(1, 3, 3, 0),
        of_sender(1, 4, 4, kFrameKey)},
       {1, kRefused, 4}, 1, 1, {"10.0.0.1"}},
      {"a loss on the second of two senders asks that sender only",
       {of_sender(1, 1, 1, kFrameKey), of_sender(2, 21, 1, kFrameKey), of_sender(1, 2, 2, 0),
        of_sender(2, 23, 3, 0), of_sender(1, 3, 3, 0), of_sender(2, 24, 4, 0)},
       {1, 2, 3}, 2, 0, {"10.0.0.2"}},
      {"losses on both of two senders: each keeps its own decoder",
       {of_sender(1, 1, 1, kFrameKey), of_sender(2, 21, 1, kFrameKey), of_sender(1, 3, 3, 0),
        of_sender(2, 23, 3, 0), of_sender(1, 4, 4, kFrameKey), of_sender(2, 24, 4, kFrameKey),
        of_sender(1, 5, 5, 0), of_sender(2, 25, 5, 0)},
       {1, 4, 5}, 2, 2, {"10.0.0.1", "10.0.0.2"}},
  };
  for (const bool flushable : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(flushable ? "decoders that flush" : "decoders that cannot flush");
      test::use_fake_obs();
      Source automatic{"auto", {}, {}, {}}, second{"second", {}, {}, {}};
      WorkerRun run;
      run.hub->video_sources.insert(1, {"", &automatic, true});
      // A source names the second sender, so that its stream is decoded beside the first one's.
      run.hub->video_sources.insert(2, {"10.0.0.2", &second, true});
      run.start(WorkerKind::MainVideo, flushable);
      std::vector<ReceivedFrame> frames = c.frames;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].payload.empty()) {
          // Same sender address and numbering, but bytes the decoder cannot take.
          frames[i] = of_sender(1, static_cast<std::uint8_t>(i + 1), static_cast<std::uint32_t>(i + 1), 0);
          frames[i].payload[1] = 9;
        }
      }
      feed(*run.queue, frames);
      EXPECT_EQ(pictures_of(automatic), c.shown) << c.what;
      EXPECT_EQ(run.created.load(), flushable ? c.made : c.made + c.flushed) << c.what;
      EXPECT_EQ(run.flushed.load(), flushable ? c.flushed : 0) << c.what;
      EXPECT_EQ(run.hub->keyframe_wishes.senders(), c.asked) << c.what;
      std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
      for (bool null_frame : automatic.null_frames) EXPECT_FALSE(null_frame) << c.what;
    }
  }
}

// A frame from a stranger on the LAN: a few bytes that never become a picture.
ReceivedFrame junk(const std::string& from, std::uint8_t flags) {
  ReceivedFrame f;
  f.width = 1920;
  f.height = 1080;
  f.codec = kCodecH264;
  f.flags = flags;
  f.frame_no = 1;
  f.sender_ip = from;
  return f;
}

// Sixteen strangers' frames from new addresses between every two frames of the real sender:
// the sender's stream keeps its decoder, every one of its frames becomes a picture for the
// source that names it and for the automatic one, and the strangers' key-flagged junk gets
// only a few decoders.
TEST(DecodeWorker, StrangersFromNewAddressesNeverTakeTheStreamOfASenderDeliveringPictures) {
  struct Case {
    const char* what;
    std::string target;
    std::uint8_t junk_flags;
  };
  const Case cases[] = {{"named source, junk frames", "10.0.0.1", 0},
                        {"named source, junk key frames", "10.0.0.1", kFrameKey},
                        {"automatic source, junk frames", "", 0},
                        {"automatic source, junk key frames", "", kFrameKey}};
  for (const Case& c : cases) {
    test::use_fake_obs();
    Source shown{"shown", {}, {}, {}};
    WorkerRun run;
    run.hub->video_sources.insert(1, {c.target, &shown, true});
    run.start(WorkerKind::MainVideo);
    const auto start = std::chrono::steady_clock::now();
    std::vector<ReceivedFrame> frames{of_sender(1, 1, 1, kFrameKey)};
    int stranger = 0;
    for (std::uint8_t n = 2; n <= 8; ++n) {
      for (int i = 0; i < 16; ++i) frames.push_back(junk("10.1.0." + std::to_string(++stranger % 64), c.junk_flags));
      frames.push_back(of_sender(1, n, n, 0));
    }
    feed(*run.queue, frames);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(pictures_of(shown), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << c.what;
    // While the sender's pictures are shown, the strangers get no decoder at all.
    EXPECT_EQ(run.created.load(), 1) << c.what << " after " << seconds.count() << " s";
    EXPECT_EQ(run.hub->current_peer.get(), "10.0.0.1") << c.what;
    EXPECT_TRUE(run.hub->picture_senders.recent("10.0.0.1", std::chrono::steady_clock::now())) << c.what;
    EXPECT_FALSE(run.hub->picture_senders.recent("10.1.0.1", std::chrono::steady_clock::now())) << c.what;
  }
}

// A stranger whose frames never decode was there first and keeps sending: the automatic
// choice goes to the sender whose frames become pictures, at its first picture.
TEST(DecodeWorker, UndecodableFramesNeverHoldTheAutomaticChoice) {
  for (const std::uint8_t junk_flags : {std::uint8_t{0}, kFrameKey}) {
    test::use_fake_obs();
    Source automatic{"auto", {}, {}, {}};
    WorkerRun run;
    run.hub->video_sources.insert(1, {"", &automatic, true});
    run.start(WorkerKind::MainVideo);
    std::vector<ReceivedFrame> frames{junk("10.0.0.7", junk_flags), junk("10.0.0.7", junk_flags)};
    for (std::uint8_t n = 1; n <= 4; ++n) {
      frames.push_back(of_sender(1, n, n, n == 1 ? kFrameKey : 0));
      frames.push_back(junk("10.0.0.7", junk_flags));
    }
    feed(*run.queue, frames);
    EXPECT_EQ(pictures_of(automatic), (std::vector<int>{1, 2, 3, 4})) << int{junk_flags};
    EXPECT_EQ(run.hub->current_peer.get(), "10.0.0.1") << int{junk_flags};
  }
}

// Four strangers whose video decodes hold the worker's four streams, the first of them the
// automatic choice; then a sender that no source names arrives, while that first stranger goes
// on sending. Paired with this computer (listed in the store, or authenticated), it takes the
// stream of the stranger idle the longest and, at its first picture, the automatic choice,
// which the stranger's pictures do not take back; a sender that is neither is turned away like
// any other stranger.
TEST(DecodeWorker, APairedSenderTakesAStreamAndTheAutomaticChoiceFromDecodingStrangers) {
  struct Case {
    const char* what;
    bool in_store;
    bool authenticated;
    std::vector<int> shown;
  };
  const Case cases[] = {
      {"listed in the paired-device store", true, false, {20, 21, 101, 102, 103, 104}},
      {"authenticated", false, true, {20, 21, 101, 102, 103, 104}},
      {"neither", false, false, {20, 21, 22, 23, 24, 25}},
  };
  for (const Case& c : cases) {
    test::use_fake_obs();
    Source automatic{"auto", {}, {}, {}};
    WorkerRun run;
    if (c.in_store) run.hub->paired_senders.look_with([] { return std::vector<std::string>{"10.0.0.9", "10.0.0.1"}; });
    if (c.authenticated) run.hub->authenticated_peer.set("10.0.0.1");
    // The strangers' frames became pictures lately, so that each of them gets a decoder (a
    // stranger without pictures gets none while another sender's pictures are shown).
    const auto now = std::chrono::steady_clock::now();
    for (int s = 2; s <= 5; ++s) run.hub->picture_senders.saw("10.0.0." + std::to_string(s), now);
    run.hub->video_sources.insert(1, {"", &automatic, true});
    run.start(WorkerKind::MainVideo);
    std::vector<ReceivedFrame> frames;
    for (std::uint8_t s = 2; s <= 5; ++s) {
      frames.push_back(of_sender(s, static_cast<std::uint8_t>(10 * s), 1, kFrameKey));
    }
    frames.push_back(of_sender(2, 21, 2, 0));
    for (std::uint8_t n = 1; n <= 4; ++n) {
      frames.push_back(of_sender(1, static_cast<std::uint8_t>(100 + n), n, n == 1 ? kFrameKey : 0));
      frames.push_back(of_sender(2, static_cast<std::uint8_t>(21 + n), n + 2u, 0));
    }
    feed(*run.queue, frames);
    const bool taken = c.shown[2] == 101;
    EXPECT_EQ(pictures_of(automatic), c.shown) << c.what;
    EXPECT_EQ(run.created.load(), taken ? 5 : 4) << c.what;
    EXPECT_EQ(run.hub->current_peer.get(), taken ? "10.0.0.1" : "10.0.0.2") << c.what;
  }
}

}  // namespace
}  // namespace kq
