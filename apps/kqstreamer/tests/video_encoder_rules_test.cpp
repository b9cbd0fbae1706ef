// The encoder's shared rules: bit rates, key-frame cadence, the key-frame test on Annex-B data,
// where a picture lands in a differently shaped output, and the HDR-to-SDR arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "encode/encoder.h"
#include "encode/encoder_rules.h"
#include "encode/fit_rects.h"
#include "encode/hdr_to_sdr.h"
#include "encode/library_answers.h"

namespace kq {
namespace {

// The mean rate is the requested Mbps clamped to 10–150 and multiplied by a million, and the peak
// is that mean times 4/3 truncated: 10 gives 13,333,333 and 150 gives exactly 200,000,000.
TEST(VideoEncoderRules, BitRatesAreClampedAndThePeakIsAThirdAbove) {
  struct Case {
    std::uint32_t mbps, mean, peak;
  };
  // Zero and 5 rise to the 10 Mbps floor; 200 and 0xFFFFFFFF, whose product with a million cannot
  // fit in 32 bits, both end at the 150 Mbps ceiling.
  const Case cases[] = {
      {0, 10'000'000, 13'333'333},    {5, 10'000'000, 13'333'333},
      {10, 10'000'000, 13'333'333},   {40, 40'000'000, 53'333'333},
      {150, 150'000'000, 200'000'000}, {200, 150'000'000, 200'000'000},
      {0xFFFFFFFF, 150'000'000, 200'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder_mean_bitrate(c.mbps), c.mean) << c.mbps;
    EXPECT_EQ(encoder_max_bitrate(c.mbps), c.peak) << c.mbps;
  }
  // Only H.264 gets peak-constrained VBR, which is where the peak rate above matters; HEVC and AV1
  // run constant bit rate.
  EXPECT_EQ(encoder_rate_control(kCodecH264), RateControl::PeakConstrainedVbr);
  EXPECT_EQ(encoder_rate_control(kCodecHevc), RateControl::Cbr);
  EXPECT_EQ(encoder_rate_control(kCodecAv1), RateControl::Cbr);
}

// The key-frame interval equals the frame rate, one key frame a second, with 0 fps giving 1 so it
// is never zero. Sample duration in 100 ns units is 10,000,000 divided by fps, truncated: 60 gives
// 166,666, and 0 is treated as 1 fps.
TEST(VideoEncoderRules, CadenceDurationAndHdrOutput) {
  EXPECT_EQ(encoder_gop_frames(60), 60u);
  EXPECT_EQ(encoder_gop_frames(30), 30u);
  EXPECT_EQ(encoder_gop_frames(0), 1u);
  EXPECT_EQ(encoder_sample_duration_100ns(0), 10'000'000);
  EXPECT_EQ(encoder_sample_duration_100ns(60), 166'666);
  EXPECT_EQ(encoder_sample_duration_100ns(30), 333'333);
  // HDR output needs both HEVC and an HDR request; H.264 and AV1 stay SDR even when HDR is asked
  // for.
  EXPECT_TRUE(encoder_hdr_output(kCodecHevc, true));
  EXPECT_FALSE(encoder_hdr_output(kCodecHevc, false));
  EXPECT_FALSE(encoder_hdr_output(kCodecH264, true));
  EXPECT_FALSE(encoder_hdr_output(kCodecAv1, true));
}

// A header is only the byte right after a 0,0,1 start code, and it must have at least one byte
// after it. H.264 reads the low five bits, so 0x65 gives type 5 (IDR) and 0x41 gives 1. HEVC reads
// bits 1–6, so 0x26 gives 19, 0x2A gives 21, 0x20 gives 16 and 0x2C gives 22. Here 16 through 21
// count as key and 22 does not.
TEST(VideoEncoderRules, KeyFrameTestOnAnnexBData) {
  struct Case {
    std::uint8_t codec;
    std::vector<std::uint8_t> data;
    bool key;
    const char* what;
  };
  const Case cases[] = {
      {kCodecHevc, {0, 0, 0, 1, 0x26, 0x01}, true, "HEVC IDR_W_RADL after a 4-byte start code"},
      {kCodecH264, {0, 0, 1, 0x65, 0x88}, true, "H.264 IDR"},
      {kCodecH264, {0, 0, 1, 0x65}, false, "header byte is the last byte"},
      {kCodecH264, {0, 0, 1, 0x41, 0x9A, 0x00}, false, "H.264 non-IDR slice"},
      {kCodecH264, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
       true, "SPS, PPS, then the IDR slice"},
      {kCodecH264, {0, 0, 1, 0x06, 0x05, 0x65, 0x00}, false,
       "an IDR type byte inside a NAL payload is not a header"},
      {kCodecHevc, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x2A, 0x01, 0x00}, true,
       "VPS then CRA (type 21)"},
      {kCodecHevc, {0, 0, 1, 0x20, 0x01, 0x00}, true, "BLA_W_LP (type 16)"},
      {kCodecHevc, {0, 0, 1, 0x02, 0x01, 0x00}, false, "TRAIL_R (type 1)"},
      {kCodecHevc, {0, 0, 1, 0x2C, 0x01, 0x00}, false, "reserved type 22"},
      {kCodecHevc, {0, 0, 1, 0x26}, false, "header byte last"},
      {kCodecAv1, {0, 0, 1, 0x65, 0x88, 0x12, 0x00, 0x0A}, false, "AV1 never"},
      {kCodecH264, {}, false, "empty"},
      {kCodecH264, {0, 1, 0x65, 0x88, 0x00}, false, "two-byte prefix is no start code"},
  };
  // Each case's description is printed on failure so the failing input can be named.
  for (const Case& c : cases) EXPECT_EQ(is_keyframe(c.codec, c.data), c.key) << c.what;
}

// The result is a list of indices into the choices, best first. The first rank is being on the
// device's own adapter, which needs the adapter flag set and a matching id. The second is a name
// containing NVIDIA in any letter case. Ties keep enumeration order. kOwn and kOther are only two
// distinct adapter ids.
TEST(VideoEncoderRules, EncoderChoicePrefersTheDevicesAdapterThenNvidia) {
  constexpr std::uint64_t kOwn = 0x0000000100000A2Bull;
  constexpr std::uint64_t kOther = 0x0000000200000001ull;
  struct Case {
    std::vector<EncoderChoice> choices;
    std::vector<std::size_t> order;
    const char* what;
  };
  const Case cases[] = {
      {{{"Intel Quick Sync", true, kOther}}, {0}, "the only encoder, on another adapter, is used"},
      {{{"AMD AMF", true, kOwn}, {"NVIDIA NVENC", true, kOwn}}, {1, 0},
       "same adapter: the NVIDIA-named one first"},
      {{{"AMD AMF", true, kOwn}, {"nViDiA HEVC Encoder MFT", true, kOwn}}, {1, 0},
       "NVIDIA in any letter case"},
      {{{"NVIDIA NVENC", true, kOther}, {"Intel Quick Sync", true, kOwn}}, {1, 0},
       "own adapter beats NVIDIA elsewhere"},
      {{{"NVIDIA NVENC", false, kOwn}, {"Intel Quick Sync", true, kOwn}}, {1, 0},
       "an encoder that names no adapter is not on the device's"},
      {{{"", true, kOther}, {"A", true, kOther}, {"B", true, kOther}}, {0, 1, 2},
       "otherwise enumeration order"},
      {{}, {}, "nothing found"},
  };
  for (const Case& c : cases) EXPECT_EQ(order_encoder_choices(c.choices, kOwn), c.order) << c.what;
}

// Candidates come in this order: NVENC with no device path, if an NVIDIA node exists and the
// library is offered. Then one VAAPI entry per node, with the NVIDIA node first and the rest in
// the order found. Then the software encoder, flagged as not hardware. A name that the offered
// predicate rejects never appears.
TEST(VideoEncoderRules, LibraryEncodersHardwareFirstInTheAdaptersOrderSoftwareLast) {
  const std::set<std::string> ffmpeg_5 = {"libx264", "libx265", "libsvtav1", "h264_nvenc",
                                          "hevc_nvenc", "h264_vaapi", "hevc_vaapi"};
  // The predicate stands for the encoders one FFmpeg build exposes; this set has no hardware AV1
  // encoder, so AV1 falls to libsvtav1 alone.
  const auto offered = [&](std::string_view name) { return ffmpeg_5.count(std::string(name)) > 0; };
  const RenderNode intel{"/dev/dri/renderD128", 0x8086};
  const RenderNode nvidia{"/dev/dri/renderD129", 0x10DE};
  const RenderNode amd{"/dev/dri/renderD130", 0x1002};
  struct Case {
    std::uint8_t codec;
    std::vector<RenderNode> nodes;
    std::vector<LibraryEncoder> expected;
    const char* what;
  };
  const Case cases[] = {
      {kCodecHevc, {}, {{"libx265", "", false}}, "no graphics device: software alone"},
      {kCodecHevc,
       {intel, nvidia},
       {{"hevc_nvenc", "", true},
        {"hevc_vaapi", nvidia.path, true},
        {"hevc_vaapi", intel.path, true},
        {"libx265", "", false}},
       "NVIDIA first, then the others in the order found"},
      {kCodecH264,
       {amd, intel},
       {{"h264_vaapi", amd.path, true}, {"h264_vaapi", intel.path, true}, {"libx264", "", false}},
       "no NVIDIA device: no NVENC, VAAPI in the order found"},
      {kCodecAv1, {intel, nvidia}, {{"libsvtav1", "", false}},
       "no hardware AV1 encoder offered by this FFmpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(library_encoder_candidates(c.codec, c.nodes, offered), c.expected) << c.what;

  // When av1_vaapi is offered, it is placed per node ahead of the software AV1 encoder, just as
  // the other codecs' VAAPI entries are.
  const auto only_av1 = [](std::string_view name) { return name == "av1_vaapi" || name == "libsvtav1"; };
  EXPECT_EQ(library_encoder_candidates(kCodecAv1, {intel}, only_av1),
            (std::vector<LibraryEncoder>{{"av1_vaapi", intel.path, true}, {"libsvtav1", "", false}}));
  // If nothing is offered, the list is empty; even the software entry is left out.
  EXPECT_TRUE(library_encoder_candidates(kCodecHevc, {intel}, [](std::string_view) { return false; }).empty());
}

// An encoder that fails to open or to encode on demand, and remembers what it was asked.
struct FakeLibrary {
  bool opens = true;
  int encodes_before_failure = -1;  // -1: never fails
  bool failure_stops_answering = false;  // the failure is a library that stopped answering
  // Only successful encodes are counted, so once the failure point is reached the count stops and
  // every later call fails too.
  int encodes = 0;
  // Holds the force-key flag of each successful encode, in call order, so the test can see which
  // picture the fallback forced.
  std::vector<bool> forced_keys;
};

// The encoder holds its FakeLibrary by reference, so the counters survive after the fallback has
// replaced the encoder and can be read by the test.
class FakeEncoder final : public VideoEncoder {
 public:
  explicit FakeEncoder(FakeLibrary& library) : library_(library) {}
  const EncoderParams& params() const override { return params_; }
  // With encodes_before_failure at 2, calls one and two succeed and call three fails; the error
  // text is the library-silence text only when the failure is set to be a stop.
  Result<EncodedUnit> encode(const Picture&, std::int64_t, bool force_key_frame, bool, float) override {
    if (library_.encodes_before_failure >= 0 && library_.encodes >= library_.encodes_before_failure) {
      stopped_ = library_.failure_stops_answering;
      return Error{stopped_ ? "El codificador no respondió en 2000 ms" : "device lost"};
    }
    ++library_.encodes;
    library_.forced_keys.push_back(force_key_frame);
    // The payload is a fixed three bytes, and the unit's key flag simply mirrors the forced flag.
    return EncodedUnit{{1, 2, 3}, force_key_frame};
  }
  bool stopped_answering() const override { return stopped_; }

 private:
  // std::map keeps references valid when the opener inserts other entries later, which this
  // reference relies on.
  FakeLibrary& library_;
  EncoderParams params_;
  bool stopped_ = false;
};

TEST(VideoEncoderRules, LibraryEncoderFallsBackToSoftwareOnOpenAndOnEncode) {
  const std::vector<LibraryEncoder> candidates = {{"hevc_nvenc", "", true},
                                                  {"hevc_vaapi", "/dev/dri/renderD128", true},
                                                  {"libx265", "", false}};
  // An entry is created on first lookup with default settings: it opens and never fails.
  std::map<std::string, FakeLibrary> libraries;
  std::vector<std::string> opened;
  // The opener records every open attempt and refuses with "no device" when the library is set not
  // to open.
  const LibraryEncoderOpener open = [&](const LibraryEncoder& c) -> Result<std::unique_ptr<VideoEncoder>> {
    opened.push_back(c.library);
    FakeLibrary& library = libraries[c.library];
    if (!library.opens) return Error{"no device"};
    return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(library));
  };
  std::vector<std::string> log;
  const auto log_line = [&](const std::string& line) { log.push_back(line); };
  const Picture picture;

  // NVENC does not open, VAAPI opens and fails at its third picture: the software encoder takes
  // that picture as a key frame and keeps the stream.
  libraries["hevc_nvenc"].opens = false;
  libraries["hevc_vaapi"].encodes_before_failure = 2;
  // Opening walks the candidates in order and stops at the first that opens; the software encoder
  // is not opened yet, as the opened list shows.
  auto encoder = open_library_encoder(candidates, open, log_line);
  ASSERT_TRUE(encoder) << encoder.error_text();
  EXPECT_EQ(opened, (std::vector<std::string>{"hevc_nvenc", "hevc_vaapi"}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "hevc_nvenc no se pudo abrir (no device)");
  // Pictures 0 and 1 go to VAAPI. Picture 2 fails there and is encoded again by libx265 as a
  // forced key frame, though the caller passed false. Pictures 3 and 4 stay on libx265, which
  // gives forced_keys {true, false, false}.
  for (int i = 0; i < 5; ++i) {
    auto unit = (*encoder)->encode(picture, i, false, false, 1.0f);
    ASSERT_TRUE(unit) << i << ": " << unit.error_text();
  }
  EXPECT_EQ(libraries["hevc_vaapi"].encodes, 2);
  EXPECT_EQ(libraries["libx265"].forced_keys, (std::vector<bool>{true, false, false}));
  ASSERT_EQ(log.size(), 2u);
  // The switch line names the failed library, its render path in parentheses, its error and the
  // replacement.
  EXPECT_EQ(log[1], "hevc_vaapi (/dev/dri/renderD128) dejó de codificar (device lost): se usa libx265");

  // A failing software encoder after a failed hardware one: the hardware's error is the answer.
  libraries.clear();
  opened.clear();
  log.clear();
  libraries["hevc_nvenc"].encodes_before_failure = 0;
  libraries["libx265"].opens = false;
  encoder = open_library_encoder(candidates, open, log_line);
  ASSERT_TRUE(encoder);
  auto unit = (*encoder)->encode(picture, 0, false, false, 1.0f);
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error_text(), "device lost");
  EXPECT_TRUE(log.empty());

  // Nothing opens: the software encoder's error.
  libraries.clear();
  log.clear();
  // When every candidate refuses, the software encoder's error is returned and only the two
  // hardware refusals are logged.
  for (const char* name : {"hevc_nvenc", "hevc_vaapi", "libx265"}) libraries[name].opens = false;
  encoder = open_library_encoder(candidates, open, log_line);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error_text(), "no device");
  EXPECT_EQ(log.size(), 2u);

  // Software alone is used as it is.
  libraries.clear();
  // With a lone software candidate, the caller's force flag passes through unchanged.
  encoder = open_library_encoder({{"libx265", "", false}}, open, log_line);
  ASSERT_TRUE(encoder);
  EXPECT_TRUE((*encoder)->encode(picture, 0, true, false, 1.0f));
  EXPECT_EQ(libraries["libx265"].forced_keys, (std::vector<bool>{true}));
}

// The Linux encoders' watch on their library, on a clock of the test's: a library stopped
// answering once it refused a picture, or once it was fed and gave no unit for 2 s since the
// first picture fed after its last unit. A library left holding a picture it was fed before its
// last unit (SVT-AV1 keeps one until it gets the next), or an instance of it replaced by a new
// one, is not waited for; a new instance's first unit is waited for up to 10 s.
TEST(VideoEncoderRules, LibraryStopsAnsweringWhenFedWithoutUnitsForTwoSecondsOrRefused) {
  // Each step sets the fake clock to an absolute time in milliseconds before it acts; Check
  // compares check() at that moment with the expected answer.
  enum class Do { Feed, Unit, Refuse, Restart, Check };
  struct Step {
    int at_ms;
    Do what;
    bool stopped = false;  // for Check: what the check finds
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fed, no unit: the limit is 2000 ms",
       {{0, Do::Feed}, {1999, Do::Check, false}, {2000, Do::Check, true}}},
      {"a unit ends the wait",
       {{0, Do::Feed}, {1500, Do::Unit}, {1600, Do::Check, false}, {9000, Do::Check, false}}},
      {"the wait starts with the first picture fed after the last unit",
       {{0, Do::Feed}, {100, Do::Unit}, {500, Do::Feed}, {1500, Do::Feed}, {2499, Do::Check, false},
        {2500, Do::Check, true}}},
      {"a picture held from before the last unit is not waited for (a still screen)",
       {{0, Do::Feed}, {10, Do::Feed}, {20, Do::Unit}, {60000, Do::Check, false}}},
      {"nothing fed: nothing waited for", {{0, Do::Check, false}, {60000, Do::Check, false}}},
      {"a refused picture stops it at once",
       {{0, Do::Feed}, {1, Do::Unit}, {2, Do::Refuse}, {2, Do::Check, true}}},
      {"a new instance: what the old one was fed is not waited for, its own first unit 10 s",
       {{0, Do::Feed}, {1500, Do::Restart}, {1600, Do::Feed}, {3600, Do::Check, false},
        {11599, Do::Check, false}, {11600, Do::Check, true}}},
      {"after a new instance's first unit the limit is 2000 ms again",
       {{0, Do::Restart}, {0, Do::Feed}, {5000, Do::Unit}, {5100, Do::Feed},
        {7099, Do::Check, false}, {7100, Do::Check, true}}},
      {"once stopped, a late unit changes nothing",
       {{0, Do::Feed}, {2000, Do::Check, true}, {2001, Do::Unit}, {2002, Do::Check, true}}},
  };
  for (const Case& c : cases) {
    // The clock lambda captures now by reference, so each step's new time is what LibraryAnswers
    // reads.
    std::chrono::steady_clock::time_point now{};
    LibraryAnswers answers([&now] { return now; });
    bool last = false;
    for (const Step& step : c.steps) {
      // A worked case: a unit at 100 ms and a feed at 500 ms start the wait; the feed at 1500 ms
      // does not restart it, so 500 + 2000 = 2500 ms is the first stopped check.
      now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.at_ms);
      switch (step.what) {
        case Do::Feed: answers.fed(); break;
        case Do::Unit: answers.answered(); break;
        case Do::Refuse: answers.refused(); break;
        case Do::Restart: answers.restarted(); break;
        case Do::Check:
          // After a restart at 1500 ms, the feed at 1600 ms gets the 10 s first-unit limit, so the
          // stop is found at 11600 ms and not before.
          EXPECT_EQ(answers.check(), step.stopped) << c.what << " at " << step.at_ms << " ms";
          last = step.stopped;
          break;
      }
    }
    // The encoder's report is what the last check found.
    EXPECT_EQ(answers.stopped(), last) << c.what;
  }
  // This is the same text FakeEncoder returns when its failure is set to be a stop.
  EXPECT_EQ(library_silent_text(), "El codificador no respondió en 2000 ms");
}

// The pipeline replaces an encoder that stopped answering; behind the hardware fallback that is
// the encoder in use.
TEST(VideoEncoderRules, LibraryEncoderReportsTheEncoderInUseStoppedAnswering) {
  const std::vector<LibraryEncoder> candidates = {{"h264_vaapi", "/dev/dri/renderD128", true},
                                                  {"libx264", "", false}};
  struct Case {
    const char* what;
    int hardware_encodes;  // before it fails; -1: never
    bool hardware_stops;   // its failure is a library that stopped answering
    bool software_opens;
    int software_encodes;  // before it stops answering; -1: never
    bool stopped;
  };
  const Case cases[] = {
      {"the hardware encoder works", -1, false, true, -1, false},
      {"the software encoder took over and stopped answering", 2, false, true, 3, true},
      {"the hardware encoder stopped answering, the software one took over", 2, true, true, -1, false},
      {"the hardware encoder stopped answering, the software one does not open", 2, true, false, -1,
       true},
  };
  for (const Case& c : cases) {
    std::map<std::string, FakeLibrary> libraries;
    libraries["h264_vaapi"].encodes_before_failure = c.hardware_encodes;
    libraries["h264_vaapi"].failure_stops_answering = c.hardware_stops;
    libraries["libx264"].opens = c.software_opens;
    libraries["libx264"].encodes_before_failure = c.software_encodes;
    // The software encoder's failure is always a stop, so only its encode budget decides whether
    // it ever stops answering.
    libraries["libx264"].failure_stops_answering = true;
    const LibraryEncoderOpener open = [&](const LibraryEncoder& e) -> Result<std::unique_ptr<VideoEncoder>> {
      FakeLibrary& library = libraries[e.library];
      if (!library.opens) return Error{"no device"};
      return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(library));
    };
    auto encoder = open_library_encoder(candidates, open, [](const std::string&) {});
    ASSERT_TRUE(encoder) << c.what;
    // The loop allows at most ten encodes and ends early once the wrapper reports a stop; failed
    // encodes are expected, so their results are discarded.
    for (int i = 0; i < 10 && !(*encoder)->stopped_answering(); ++i) {
      (void)(*encoder)->encode(Picture{}, i, false, false, 1.0f);
    }
    // What is reported is the state of the encoder in use. A hardware stop followed by a working
    // software takeover reads false. If the software encoder cannot open, the hardware's stop is
    // reported. A software encoder that stops after three encodes reads true.
    EXPECT_EQ((*encoder)->stopped_answering(), c.stopped) << c.what;
  }
}

// Rectangles are left, top, right, bottom. Cropping 1920x1080 into 1080x1920 gives a width of 1080
// × 1080/1920 = 607.5, truncated to 607, and a left edge of (1920 − 607)/2 = 656. Bars work the
// other way: a height of 607 placed at 656 in the output.
TEST(VideoEncoderRules, CropAndLetterboxRectangles) {
  struct Case {
    std::uint32_t pw, ph, ow, oh;
    bool letterbox;
    PixelRect source, destination;
  };
  const Case cases[] = {
      // Landscape monitor into a portrait output.
      {1920, 1080, 1080, 1920, false, {656, 0, 1263, 1080}, {0, 0, 1080, 1920}},
      {1920, 1080, 1080, 1920, true, {0, 0, 1920, 1080}, {0, 656, 1080, 1263}},
      // Ultrawide into 16:9.
      {3440, 1440, 1920, 1080, false, {440, 0, 3000, 1440}, {0, 0, 1920, 1080}},
      {3440, 1440, 1920, 1080, true, {0, 0, 3440, 1440}, {0, 138, 1920, 941}},
      // A narrower source is stretched, with or without bars asked for.
      {1920, 1200, 1920, 1080, false, {0, 0, 1920, 1200}, {0, 0, 1920, 1080}},
      {1920, 1200, 1920, 1080, true, {0, 0, 1920, 1200}, {0, 0, 1920, 1080}},
      {1080, 1920, 1920, 1080, true, {0, 0, 1080, 1920}, {0, 0, 1920, 1080}},
      // Same shape: scaled whole.
      {2560, 1440, 1920, 1080, false, {0, 0, 2560, 1440}, {0, 0, 1920, 1080}},
      {2560, 1440, 1920, 1080, true, {0, 0, 2560, 1440}, {0, 0, 1920, 1080}},
      // Wider by no more than 0.05: no crop.
      {1928, 1080, 1920, 1080, false, {0, 0, 1928, 1080}, {0, 0, 1920, 1080}},
      // Vertical split output.
      {1920, 1080, 1080, 1312, false, {515, 0, 1404, 1080}, {0, 0, 1080, 1312}},
      // A zero-height picture counts its height as 1 for the aspect.
      {1920, 0, 1920, 1080, false, {960, 0, 960, 0}, {0, 0, 1920, 1080}},
  };
  // Ultrawide with bars: 1920 / (3440/1440) ≈ 803.7, giving 803 rows at top 138. Vertical split
  // crop: 1080 × 1080/1312 ≈ 889, at left 515. Zero height, counted as 1: crop width 0 at x = 960.
  for (const Case& c : cases) {
    const FitRects r = fit_rects(c.pw, c.ph, c.ow, c.oh, c.letterbox);
    EXPECT_EQ(r.source, c.source) << c.pw << "x" << c.ph << " -> " << c.ow << "x" << c.oh
                                  << (c.letterbox ? " bars" : " crop");
    EXPECT_EQ(r.destination, c.destination)
        << c.pw << "x" << c.ph << " -> " << c.ow << "x" << c.oh
        << (c.letterbox ? " bars" : " crop");
  }
}

// Conversion truncates toward zero (−3.7 gives −3), maps NaN to 0 and saturates at the int32
// limits instead of overflowing, as 3e9 shows.
TEST(VideoEncoderRules, FloatToIntegerSaturates) {
  EXPECT_EQ(saturating_trunc(607.9f), 607);
  EXPECT_EQ(saturating_trunc(-3.7f), -3);
  EXPECT_EQ(saturating_trunc(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_trunc(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_trunc(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_trunc(-std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int32_t>::min());
}

// White below 1, NaN or 0 is treated as 1, and negative or NaN channels become 0. The outputs are
// sRGB-encoded: 0.001 lies on the linear toe, 0.001 × 12.92 = 0.01292, while 0.25 takes the power
// curve to 0.537099.
TEST(VideoHdrToSdr, ArithmeticTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float r, g, b, white;
    float er, eg, eb;
    const char* what;
  };
  // Expected values are the sRGB curve evaluated independently (double precision).
  const Case cases[] = {
      {0.5f, 0.25f, 0.0f, 1.0f, 0.735357f, 0.537099f, 0.0f, "SDR passes 1:1"},
      {5.0f, 2.5f, 0.0f, 2.5f, 1.0f, 0.880825f, 0.0f, "m = 2, k = 1.5, highlight clipped"},
      {1.5f, 0.75f, 0.0f, 1.0f, 1.0f, 0.836007f, 0.0f, "m = 1.5, k = 4/3"},
      {3.0f, 3.0f, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f, "bright white clips to white"},
      {0.5f, 0.25f, 0.0f, 0.0f, 0.735357f, 0.537099f, 0.0f, "white 0 counts as 1"},
      {0.5f, 0.25f, 0.0f, 0.5f, 0.735357f, 0.537099f, 0.0f, "white below 1 counts as 1"},
      {0.5f, 0.25f, 0.0f, nan, 0.735357f, 0.537099f, 0.0f, "white NaN counts as 1"},
      {-1.0f, 0.5f, -0.2f, 1.0f, 0.0f, 0.735357f, 0.0f, "negatives become 0"},
      {nan, 0.1f, 0.001f, 1.0f, 0.0f, 0.349190f, 0.01292f, "NaN becomes 0; linear toe"},
      {0.25f, 0.125f, 0.0f, 0.5f, 0.537099f, 0.388573f, 0.0f,
       "white 0.5 leaves values as they are"},
  };
  for (const Case& c : cases) {
    const auto out = hdr_to_sdr(c.r, c.g, c.b, c.white);
    EXPECT_NEAR(out[0], c.er, 2e-5f) << c.what;
    EXPECT_NEAR(out[1], c.eg, 2e-5f) << c.what;
    EXPECT_NEAR(out[2], c.eb, 2e-5f) << c.what;
  }
}

// The 0xEE filler fills the rest of each 24-byte row, so only each pixel's first 8 bytes hold the
// values under test.
TEST(VideoHdrToSdr, WholePictureToBgraBytes) {
  // One column, two rows 24 bytes apart: (1.25, 0.625, 0, 1) and (5, 2.5, 0, 1) as binary16,
  // with SDR white 2.5.
  std::vector<std::uint8_t> in(2 * 24, 0xEE);
  const std::uint16_t row0[4] = {0x3D00, 0x3900, 0x0000, 0x3C00};
  const std::uint16_t row1[4] = {0x4500, 0x4100, 0x0000, 0x3C00};
  std::memcpy(in.data(), row0, 8);
  std::memcpy(in.data() + 24, row1, 8);
  std::vector<std::uint8_t> out(2 * 4, 0);
  // The arguments are input, row stride in bytes, width 1, height 2, SDR white 2.5 and the output;
  // the output is packed 4 bytes per pixel with no stride of its own.
  hdr_to_sdr_picture(in, 24, 1, 2, 2.5f, out);
  // Row 0: (1.25, 0.625) / 2.5 = (0.5, 0.25) -> sRGB 0.735 and 0.537 -> 188 and 137.
  EXPECT_EQ(out[0], 0);
  // Bytes round to nearest: 0.537099 × 255 ≈ 136.96 gives 137, and 0.735357 × 255 ≈ 187.5 gives
  // 188.
  EXPECT_EQ(out[1], 137);
  EXPECT_EQ(out[2], 188);
  EXPECT_EQ(out[3], 255);
  // Row 1: (1.0, 0.881, 0) -> 255, 225.
  EXPECT_EQ(out[4], 0);
  // The second row takes the clipped-highlight arithmetic above: 0.880825 × 255 ≈ 224.6 gives 225,
  // and red clips to 255.
  EXPECT_EQ(out[5], 225);
  EXPECT_EQ(out[6], 255);
  EXPECT_EQ(out[7], 255);
}

}  // namespace
}  // namespace kq
