// Shared logic of the picture pipeline: text helpers, half floats and the HDR sample count,
// pacing, sizes, encoder rebuilds, frame flags, window choice and client-area cropping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kq/json.h"
#include "capture/capture.h"
#include "encode/encoder.h"
#include "encode/hdr_output.h"
#include "capture/hdr_stats.h"
#include "capture/output_size.h"
#include "session/pacing.h"
#include "capture/picture.h"
#include "privacy/privacy_hotkey.h"
#include "session/stats_window.h"
#include "base/wide_text.h"
#include "capture/window_list.h"

namespace kq {
namespace {

// ---- half floats, checked against the compiler's own binary16 conversion ----

TEST(VideoHalfFloat, EveryBitPatternMatchesTheCompilersConversion) {
  // The counter is 32-bit so the loop can reach 0xFFFF and still stop; a 16-bit counter would wrap
  // to 0 and never end. All 65,536 patterns are tried, subnormals and infinities included.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    _Float16 h;
    const auto u = static_cast<std::uint16_t>(bits);
    // The bits are moved with memcpy, not a pointer cast, so the same 16 bits are read as a
    // _Float16 without an aliasing problem.
    std::memcpy(&h, &u, 2);
    const float expected = static_cast<float>(h);
    const float got = half_to_float(u);
    // A NaN never compares equal to anything, so these patterns are checked with isnan and then by
    // their exact 32-bit result.
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(got)) << bits;
      std::uint32_t got_bits;
      std::memcpy(&got_bits, &got, 4);
      // The mantissa moves up by 13 bits, the sign stays.
      ASSERT_EQ(got_bits, ((bits & 0x8000u) << 16) | 0x7F800000u | ((bits & 0x3FFu) << 13));
    } else {
      // Comparing bytes rather than values tells +0 from -0 and demands the exact bit pattern for
      // every finite value and infinity.
      ASSERT_EQ(std::memcmp(&expected, &got, 4), 0) << bits;  // -0 included
    }
  }
}

// Spot checks: 0x3C00 is 1.0, 0x7C00 is +infinity, 0x0001 is the smallest subnormal 2^-24, and
// 0x8000 keeps its sign bit as -0.
TEST(VideoHalfFloat, NamedValues) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
}

// ---- HDR probe statistics ----

std::uint16_t float_to_half(float value) {
  const _Float16 h = static_cast<_Float16>(value);
  std::uint16_t u;
  std::memcpy(&u, &h, 2);
  return u;
}

// Test frame of four half-float channels per pixel (8 bytes), whose rows may carry extra padding
// bytes so that code stepping rows by width * 8 instead of pitch would read the wrong pixels.
struct HalfFrame {
  std::uint32_t width, height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
  HalfFrame(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), pitch(w * 8 + padding), bytes(pitch * h) {}
  // Writes red, green, blue and an alpha of 1.0 at byte y * pitch + x * 8.
  void set(std::uint32_t x, std::uint32_t y, float r, float g, float b) {
    std::uint8_t* p = bytes.data() + y * pitch + x * 8;
    for (float v : {r, g, b, 1.0f}) {
      const std::uint16_t u = float_to_half(v);
      // Low byte first: each half is stored little-endian.
      p[0] = static_cast<std::uint8_t>(u);
      p[1] = static_cast<std::uint8_t>(u >> 8);
      p += 2;
    }
  }
};

TEST(VideoHdrStats, SamplesEvery32ndPixelOfEvery32ndRow) {
  // The pitch is 65 * 8 + 24 = 544 bytes, so a row step that ignored the padding would land on the
  // wrong samples.
  HalfFrame frame(65, 33, 24);  // samples at columns 0, 32, 64 and rows 0, 32
  for (std::uint32_t y = 0; y < 33; ++y)
    for (std::uint32_t x = 0; x < 65; ++x) frame.set(x, y, 50.0f, 0, 0);  // all bright
  // Darken exactly the sampled pixels but one: only that one is bright.
  for (std::uint32_t y : {0u, 32u})
    for (std::uint32_t x : {0u, 32u, 64u}) frame.set(x, y, 0.5f, 0.5f, 0.5f);
  frame.set(64, 32, 0.0f, 0.0f, 3.0f);
  // With 2.5 as the white level, every sampled pixel but (64, 32) is 0.5 grey, so 6 samples are
  // counted and only the one with blue 3.0 is bright.
  const HdrSampleCount count = count_hdr_samples(frame.bytes.data(), 65, 33, frame.pitch, 2.5f);
  EXPECT_EQ(count.counted, 6u);
  EXPECT_EQ(count.bright, 1u);  // 3.0 > 1.18 x 2.5 = 2.95 (blue channel counts)
}

// Samples fall at columns 0, 32 and 64 of the single row.
TEST(VideoHdrStats, NonFiniteSamplesAreNotCounted) {
  HalfFrame frame(96, 1);
  // A red of +infinity also leaves the sample out, like the NaN red at column 32, which is why the
  // count below is 1.
  frame.set(0, 0, std::numeric_limits<float>::infinity(), 0, 0);
  frame.set(32, 0, std::nanf(""), 0, 0);   // NaN red: not counted
  frame.set(64, 0, 0.5f, std::nanf(""), 9.0f);  // NaN green passed over: blue 9 counts, bright
  // The white level of 1.0 makes the bound 1.18, so the blue 9.0 at column 64 is bright.
  const HdrSampleCount count = count_hdr_samples(frame.bytes.data(), 96, 1, frame.pitch, 1.0f);
  EXPECT_EQ(count.counted, 1u);
  EXPECT_EQ(count.bright, 1u);
}

// HDR is seen when bright samples reach 0.15 % of those counted: 14 of 10,000 is below it, 15 of
// 10,000 reaches it. With no samples at all, it is never seen.
TEST(VideoHdrStats, ThresholdOfFifteenHundredthsOfAPercent) {
  EXPECT_FALSE(hdr_content_seen({0, 0}));
  EXPECT_FALSE(hdr_content_seen({10000, 14}));
  EXPECT_TRUE(hdr_content_seen({10000, 15}));
  EXPECT_TRUE(hdr_content_seen({1, 1}));
}

// A whole desktop at the same white as the bright bound: 640 / 32 = 20 sampled columns and rows 0
// to 352 give 12, so 240 samples, none above 1.18 × 2.5.
TEST(VideoHdrStats, DesktopAtSdrWhiteIsNotHdr) {
  HalfFrame frame(640, 360);
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) frame.set(x, y, 2.95f, 2.95f, 2.95f);
  const auto count = count_hdr_samples(frame.bytes.data(), 640, 360, frame.pitch, 2.5f);
  EXPECT_EQ(count.counted, 20u * 12u);
  EXPECT_FALSE(hdr_content_seen(count));  // at the threshold, not above it
}

// ---- UTF-16 fields and lower-casing ----

TEST(VideoWideText, FixedFields) {
  // A fixed field filled to its end with no terminator: all four units are read.
  const char16_t full[4] = {u'D', u'I', u'S', u'P'};
  EXPECT_EQ(wide_to_trimmed_string(full, 4), "DISP");
  // Leading and trailing spaces are trimmed and reading stops at the 0, so the 'x' after it is
  // dropped.
  const char16_t padded[8] = {u' ', u'\\', u'\\', u'.', u'\\', u' ', 0, u'x'};
  EXPECT_EQ(wide_to_trimmed_string(padded, 8), "\\\\.\\");
  // A valid pair becomes one four-byte UTF-8 sequence; the lone high surrogate becomes the same
  // three-byte sequence that the lone low surrogate produces below.
  const char16_t surrogates[4] = {0xD83D, 0xDE00, 0xD800, u'a'};  // pair, lone high, 'a'
  EXPECT_EQ(wide_to_trimmed_string(surrogates, 4), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "a");
  // A lone low surrogate is replaced too, and the text after it is kept.
  const char16_t lone_low[2] = {0xDC00, u'z'};
  EXPECT_EQ(utf16_to_utf8(lone_low, 2), "\xEF\xBF\xBDz");
}

TEST(VideoWideText, LowerCase) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"VALORANT   ", "valorant   "},
      {"CS2.EXE", "cs2.exe"},
      {"ÁÉÍÓÚ ÑÜ", "áéíóú ñü"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"ПРИВЕТ Ё", "привет ё"},
      {"İ", "i\xCC\x87"},
      {"Ÿ", "ÿ"},
      {"ＡＢ", "ａｂ"},
      {"\xFF" "A", "\xEF\xBF\xBD" "a"},
      {"×÷", "×÷"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_text(c.in), c.out) << c.in;
}

// ---- pacing ----

TEST(VideoPacing, IntervalFromFrameRate) {
  // The interval is 1,000,000 / fps in whole microseconds, with any rate below 30, zero included,
  // treated as 30: 60 gives 16,666 (truncated) and 1,000,000 gives 1.
  struct Case { std::uint32_t fps; std::int64_t us; };
  for (const Case c : {Case{0, 33'333}, Case{1, 33'333}, Case{24, 33'333}, Case{30, 33'333},
                       Case{60, 16'666}, Case{120, 8'333}, Case{1'000'000, 1}}) {
    EXPECT_EQ(frame_interval_us(c.fps), c.us) << c.fps;
  }
}

TEST(VideoPacing, CatchesUpShortDelaysAndDropsLongBacklogs) {
  // The schedule starts at 1,000,000 µs; advance(now, interval) returns the next deadline.
  PacingSchedule schedule(1'000'000);
  const std::int64_t i = 16'666;
  EXPECT_EQ(schedule.advance(1'000'000, i), 1'016'666);  // first deadline one interval on
  // 2.5 intervals late: the deadline stays, the next ticks start at once.
  EXPECT_EQ(schedule.advance(1'016'666 + 2 * i + i / 2 + i, i), 1'033'332);
  // Exactly three intervals late still catches up.
  EXPECT_EQ(schedule.advance(1'049'998 + 3 * i, i), 1'049'998);
  // More than three intervals late: the schedule restarts at now.
  EXPECT_EQ(schedule.advance(1'066'664 + 3 * i + 1, i), 1'066'664 + 3 * i + 1);
  // A second late with a long interval (3 x 400 ms > 1 s) also restarts.
  PacingSchedule slow(0);
  // Starting at 0, the new deadline 400,000 is 1,000,000 µs behind now: under three intervals
  // (1,200,000), yet a full second late, so the schedule restarts at now.
  EXPECT_EQ(slow.advance(400'000 + 1'000'000, 400'000), 1'400'000);
}

// Time moves only through sleeps and spins, and each spin adds 100 µs, so the spin count measures
// how long the wait busy-looped.
class FakeClock : public PacingClock {
 public:
  std::int64_t now = 0;
  std::vector<std::int64_t> sleeps;
  int spins = 0;
  std::int64_t now_us() override { return now; }
  void sleep_us(std::int64_t d) override {
    sleeps.push_back(d);
    now += d;
  }
  void spin_pause() override {
    ++spins;
    now += 100;
  }
};

TEST(VideoPacing, SleepsToTwoMillisecondsBeforeTheDeadlineThenSpins) {
  FakeClock clock;
  // From 0 to 10,000 with the default 2,000 µs margin: one sleep of 8,000, then 2,000 / 100 = 20
  // spins.
  wait_for_deadline(clock, 10'000);
  ASSERT_EQ(clock.sleeps, std::vector<std::int64_t>{8'000});
  EXPECT_EQ(clock.spins, 20);
  // Spinning stops on the first reading at or past the deadline, so the clock may overshoot.
  EXPECT_GE(clock.now, 10'000);

  FakeClock close;
  // Only 1,500 µs are left, under the margin: no sleep, and 15 spins.
  close.now = 8'500;  // 1.5 ms left: spin only
  wait_for_deadline(close, 10'000);
  EXPECT_TRUE(close.sleeps.empty());
  EXPECT_EQ(close.spins, 15);

  FakeClock late;
  // A deadline already passed returns at once, with neither sleep nor spin.
  late.now = 12'000;
  wait_for_deadline(late, 10'000);
  EXPECT_TRUE(late.sleeps.empty());
  EXPECT_EQ(late.spins, 0);
}

// A clock whose sleeps are precise (Linux with its timer slack lowered) spins only its margin.
TEST(VideoPacing, APreciseClockSleepsUpToItsOwnMargin) {
  // Lowering the margin to 250 µs: one sleep of 9,750, then 250 / 100 rounds up to 3 spins,
  // because spinning goes on until now reaches the deadline.
  struct PreciseClock : FakeClock {
    std::int64_t sleep_margin_us() const override { return 250; }
  } clock;
  wait_for_deadline(clock, 10'000);
  ASSERT_EQ(clock.sleeps, std::vector<std::int64_t>{9'750});
  EXPECT_EQ(clock.spins, 3);
  // Whatever this system reports, the margin stays between 1 µs and the 2 ms default.
  EXPECT_GE(system_sleep_margin_us(), 1);
  EXPECT_LE(system_sleep_margin_us(), 2'000);
}

// ---- sizes, rebuilds, flags ----

TEST(VideoOutputSize, ResolutionTable) {
  // Named resolutions ignore the source size, and "1080P" matches too. "native" rounds odd sides
  // down to even (3441 becomes 3440) with 2 as the least side, so 0, 1 and 3 × 2 all yield 2 × 2;
  // the empty string behaves the same way here.
  struct Case { const char* resolution; std::uint32_t sw, sh, w, h; };
  const Case cases[] = {
      {"1080p", 3440, 1440, 1920, 1080}, {"1440p", 1920, 1080, 2560, 1440},
      {"vert_full", 1920, 1080, 1080, 1920}, {"vert_split", 1920, 1080, 1080, 1312},
      {"native", 3441, 1441, 3440, 1440}, {"1080P", 1921, 1081, 1920, 1080},
      {"native", 0, 0, 2, 2}, {"native", 1, 1, 2, 2}, {"native", 3, 2, 2, 2},
      {"", 1280, 1, 1280, 2},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(output_size(c.resolution, c.sw, c.sh), (PictureSize{c.w, c.h}))
        << c.resolution << " " << c.sw << "x" << c.sh;
  }
}

TEST(VideoEncoderPolicy, OnlyShapeChangesRebuild) {
  // The fields in order are source width and height, output width and height, fps, bitrate in
  // Mbps, codec and the HDR flag.
  const EncoderParams base{1920, 1080, 1920, 1080, 60, 40, kCodecHevc, false};
  EXPECT_FALSE(encoder_needs_rebuild(base, base));
  EncoderParams p = base;
  p.fps = 120;
  p.bitrate_mbps = 100;
  EXPECT_FALSE(encoder_needs_rebuild(base, p));
  // Copies the base, applies one edit and asks whether that single change needs a new encoder.
  const auto changed = [&](auto edit) {
    EncoderParams q = base;
    edit(q);
    return encoder_needs_rebuild(base, q);
  };
  EXPECT_TRUE(changed([](EncoderParams& q) { q.source_width = 1921; }));
  EXPECT_TRUE(changed([](EncoderParams& q) { q.source_height = 1081; }));
  EXPECT_TRUE(changed([](EncoderParams& q) { q.width = 2560; }));
  EXPECT_TRUE(changed([](EncoderParams& q) { q.height = 1440; }));
  EXPECT_TRUE(changed([](EncoderParams& q) { q.codec = kCodecAv1; }));
  EXPECT_TRUE(changed([](EncoderParams& q) { q.hdr = true; }));
}

TEST(VideoEncoderPolicy, FrameFlagsAndCodecNames) {
  // The arguments appear to be key, HDR, codec and privacy; the results give the bits: key 1, HDR
  // 2 (kept only with HEVC and without privacy), privacy 4, so 1 + 4 = 5 and 1 + 2 = 3.
  EXPECT_EQ(encoded_frame_flags(true, true, kCodecHevc, false), 3);
  EXPECT_EQ(encoded_frame_flags(false, true, kCodecH264, false), 0);  // HDR only with HEVC
  EXPECT_EQ(encoded_frame_flags(true, false, kCodecAv1, true), 5);
  EXPECT_EQ(encoded_frame_flags(false, true, kCodecHevc, true), 4);  // curtain never HDR
  EXPECT_EQ(codec_display_name(kCodecHevc), "H.265 (HEVC)");
  EXPECT_EQ(codec_display_name(kCodecH264), "H.264 (AVC)");
  EXPECT_EQ(codec_display_name(kCodecAv1), "AV1");
}

// Only linear scRGB light bound for SDR output, with the pass available, runs the HDR-to-SDR pass,
// and the conversion then takes sRGB. Every other case passes the picture's own light through
// unchanged.
TEST(VideoEncoderPolicy, OnlySdrOutputRunsTheHdrToSdrPass) {
  struct Case {
    PictureLight light;
    bool hdr_output, pass_available;
    bool pass;
    PictureLight input;
  } const cases[] = {
      {PictureLight::LinearScRgb, false, true, true, PictureLight::Srgb},
      {PictureLight::LinearScRgb, false, false, false, PictureLight::LinearScRgb},
      {PictureLight::LinearScRgb, true, true, false, PictureLight::LinearScRgb},
      {PictureLight::Srgb, true, true, false, PictureLight::Srgb},
      {PictureLight::Srgb, false, true, false, PictureLight::Srgb},
      {PictureLight::PqBt2020, true, true, false, PictureLight::PqBt2020},
      {PictureLight::PqBt2020, false, true, false, PictureLight::PqBt2020},
  };
  for (const Case& c : cases) {
    const PictureRoute route = picture_route(c.light, c.hdr_output, c.pass_available);
    EXPECT_EQ(route.hdr_to_sdr_pass, c.pass);
    EXPECT_EQ(route.conversion_input, c.input);
  }
}

// A 20 × 17 picture with an 8-pixel frame: columns 8 to 11 and only row 8 are inside, since 17 - 8
// = 9 starts the bottom band.
TEST(VideoPicture, FallbackPrivacyFrame) {
  const std::uint32_t w = 20, h = 17;
  const auto bytes = fallback_privacy_pixels(w, h);
  ASSERT_EQ(bytes.size(), w * h * 4u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Rows are packed with no padding, four bytes per pixel.
    const std::uint8_t* p = &bytes[(y * w + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> frame{0xFF, 0xD4, 0x00, 0xFF}, inside{0x10, 0x0C, 0x08, 0xFF};
  EXPECT_EQ(pixel(7, 8), frame);
  EXPECT_EQ(pixel(8, 8), inside);
  EXPECT_EQ(pixel(11, 8), inside);
  EXPECT_EQ(pixel(12, 8), frame);  // column w - 8
  EXPECT_EQ(pixel(10, 7), frame);
  EXPECT_EQ(pixel(10, 8), inside);
  EXPECT_EQ(pixel(10, 9), frame);  // row h - 8
  // A zero side gives an empty buffer rather than a frame.
  EXPECT_TRUE(fallback_privacy_pixels(0, 5).empty());
}

TEST(VideoCapture, WindowCaptureUpdateInterval) {
  // In 100-ns units the minimum is half the frame interval: 10,000,000 / (2 × 60) = 83,333. It is
  // clamped to 41,666 (1/240 s) at high rates, and a rate of 0 acts as 1 frame a second, giving
  // 5,000,000.
  EXPECT_EQ(window_capture_min_interval_100ns(60), 83'333);
  EXPECT_EQ(window_capture_min_interval_100ns(120), 41'666);
  EXPECT_EQ(window_capture_min_interval_100ns(240), 41'666);  // never below 1/240 s
  EXPECT_EQ(window_capture_min_interval_100ns(30), 166'666);
  EXPECT_EQ(window_capture_min_interval_100ns(0), 5'000'000);  // no division by zero
}

// ---- window list order and target choice ----

TEST(VideoWindowList, GameWordsAndExcludedTitles) {
  // Matching ignores case, and code.exe is expected to count as a game while cs.exe does not, so
  // the rule is not an exact list of these names.
  for (const char* exe : {"cod.exe", "Warzone.exe", "VALORANT-Win64-Shipping.exe",
                          "FortniteClient-Win64-Shipping.exe", "r5apex.exe", "cs2.exe", "code.exe"}) {
    EXPECT_TRUE(is_game_exe(exe)) << exe;
  }
  for (const char* exe : {"", "obs64.exe", "chrome.exe", "cs.exe"}) EXPECT_FALSE(is_game_exe(exe));
  // Exclusion is an exact, case-sensitive title match: a longer title or other casing is kept.
  EXPECT_TRUE(is_excluded_title("KQ Streamer"));
  EXPECT_TRUE(is_excluded_title("Program Manager"));
  EXPECT_FALSE(is_excluded_title("KQ Streamer - Ajustes"));
  EXPECT_FALSE(is_excluded_title("kq streamer"));
}

// Games first (Apex before Counter), then the rest by raw title bytes: "Zebra" before "apple"
// because upper case sorts first, "sam" before "same" as the shorter prefix, the two "same" in
// their enumeration order, and the title whose first byte is 0x80 or above last.
TEST(VideoWindowList, GamesFirstThenTitleBytesKeepingEnumerationOrder) {
  std::vector<WindowInfo> windows = {
      make_window_info(1, 10, "notepad.exe", "apple"),
      make_window_info(2, 11, "obs64.exe", "Zebra"),
      make_window_info(3, 12, "cs2.exe", "Counter"),
      make_window_info(4, 13, "x.exe", "same"),
      make_window_info(5, 14, "y.exe", "same"),
      make_window_info(6, 15, "r5apex.exe", "Apex"),
      make_window_info(7, 16, "z.exe", "sam"),
      make_window_info(8, 17, "u.exe", "\xC3\x81rbol"),  // non-ASCII sorts after ASCII
  };
  order_capture_windows(windows);
  std::vector<std::uint64_t> order;
  for (const auto& w : windows) order.push_back(w.hwnd);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{6, 3, 2, 1, 7, 4, 5, 8}));
}

// The title is a case-insensitive substring match and wins over the executable, which must match
// whole but in any case; with no match, the first window in the list is chosen.
TEST(VideoWindowList, TargetChoice) {
  std::vector<WindowInfo> windows = {
      make_window_info(1, 1, "r5apex.exe", "Apex Legends"),
      make_window_info(2, 2, "VALORANT-Win64-Shipping.exe", "VALORANT   "),
      make_window_info(3, 3, "cs2.exe", "Counter-Strike 2"),
      make_window_info(4, 4, "notepad.exe", "Notas"),
  };
  struct Case { const char* exe; const char* title; std::uint64_t hwnd; };
  const Case cases[] = {
      {"", "valorant", 2},        // case-insensitive containment
      {"CS2.EXE", "", 3},         // whole executable name, any case
      {"cs2", "", 1},             // a part of the name is no match: first window
      {"", "", 1},                // nothing asked: first window
      {"notepad.exe", "zzz", 4},  // title without match falls to the executable
      {"cs2.exe", "notas", 4},    // the title wins when it matches
  };
  for (const Case& c : cases) {
    const auto chosen = choose_target_window(windows, c.exe, c.title);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->hwnd, c.hwnd) << c.exe << "/" << c.title;
  }
  // Only an empty list gives no window.
  EXPECT_FALSE(choose_target_window({}, "cs2.exe", "x").has_value());
}

TEST(VideoWindowList, JsonForm) {
  // The hwnd 0x1234 is written in decimal as 4660, the quotes are escaped, and is_game is worked
  // out from the executable name.
  const std::vector<WindowInfo> windows = {make_window_info(0x1234, 77, "cs2.exe", "CS \"2\"")};
  EXPECT_EQ(to_json_compact(window_list_json(windows)),
            R"([{"hwnd":4660,"pid":77,"exe":"cs2.exe","title":"CS \"2\"","is_game":true}])");
  EXPECT_EQ(to_json_compact(window_list_json({})), "[]");
}

TEST(VideoWindowList, ClientAreaCrop) {
  // A windowed game: 8-pixel borders and a 31-pixel title bar.
  ClientGeometry windowed{108, 231, 100, 200, 1280, 720};
  // The crop offset is client minus bounds, 108 - 100 = 8 and 231 - 200 = 31, and 8 + 1280 fits
  // inside the 1296-pixel frame.
  EXPECT_EQ(client_area_box(1296, 759, windowed), (CropBox{8, 31, 1280, 720}));
  // Borderless full screen: the client area is the frame.
  ClientGeometry borderless{0, 0, 0, 0, 1920, 1080};
  EXPECT_EQ(client_area_box(1920, 1080, borderless), (CropBox{0, 0, 1920, 1080}));
  // Grown after the pool was made: does not fit, whole frame.
  ClientGeometry grown{108, 231, 100, 200, 1600, 900};
  // 8 + 1600 exceeds 1296, so the crop falls back to the whole frame.
  EXPECT_EQ(client_area_box(1296, 759, grown), (CropBox{0, 0, 1296, 759}));
  // Client above the bounds (negative offset) is clamped to 0; tiny sides become 1.
  ClientGeometry odd{90, 190, 100, 200, 0, 1};
  // 90 - 100 = -10 is clamped to 0, and sides of 0 and 1 both become 1.
  EXPECT_EQ(client_area_box(50, 50, odd), (CropBox{0, 0, 1, 1}));
  // Without geometry, the whole frame is used.
  EXPECT_EQ(client_area_box(640, 480, std::nullopt), (CropBox{0, 0, 640, 480}));
}

// ---- hotkey presses ----

TEST(VideoHotkey, OnePressPerChordDown) {
  // A press is reported only when the chord goes from up to down; held polls and releases report
  // nothing.
  struct Step { bool down; bool press; };
  // Held for several polls: one press; released and pressed again: another.
  const Step steps[] = {{false, false}, {true, true},  {true, false}, {true, false},
                        {false, false}, {true, true},  {false, false}, {false, false}};
  ChordEdge edge;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(edge.update(s.down), s.press) << "poll " << i++;
}

// Each poll reads the script at the current index, and each wait moves to the next entry; the run
// condition below stops before the index leaves the script.
class ScriptedKeyboard : public ChordKeyboard {
 public:
  std::vector<bool> script;
  std::size_t polls = 0;
  bool chord_down() override { return script[polls]; }
  void wait_poll_period() override { ++polls; }
};

TEST(VideoHotkey, LoopCallsBackOncePerPress) {
  ScriptedKeyboard keyboard;
  keyboard.script = {false, true, true, true, false, true, true, false};
  int presses = 0;
  run_privacy_hotkey(
      keyboard, [&] { return keyboard.polls < keyboard.script.size(); }, [&] { ++presses; });
  EXPECT_EQ(presses, 2);
}

TEST(VideoHotkey, PressFlipsRepaintsAndLogs) {
  bool state = false;
  int repaints = 0;
  std::vector<std::string> lines;
  PrivacyHotkeyEnv env;
  // The flip returns the new state, which picks the log line: on first, then off.
  env.flip_privacy = [&] { return state = !state; };
  env.repaint_badge = [&] { ++repaints; };
  env.log = [&](const std::string& line) { lines.push_back(line); };
  privacy_chord_pressed(env);
  privacy_chord_pressed(env);
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"[PRIVACIDAD] Modo privacidad: ACTIVO",
                                             "[PRIVACIDAD] Modo privacidad: DESACTIVADO"}));
  // An environment with no callbacks set must be tolerated.
  privacy_chord_pressed(PrivacyHotkeyEnv{});  // nothing wired: nothing happens, no crash
}

// ---- statistics window ----

TEST(VideoStats, FiguresOverTheWindow) {
  // The window opens at 0 µs and is due after one second.
  StatsWindow window(0);
  for (int i = 0; i < 60; ++i) window.count_frame();
  EXPECT_FALSE(window.due(999'999));
  EXPECT_TRUE(window.due(1'000'000));
  // Closed at 1.2 s with 3,000,000 bytes: 60 / 1.2 = 50 fps and 3,000,000 × 8 / 1.2 / 1e6 = 20
  // Mbps. The next window starts at 1,200,000 with its frame count reset.
  const WindowFigures f = window.close(1'200'000, 3'000'000);
  EXPECT_FLOAT_EQ(f.fps, 50.0f);
  EXPECT_FLOAT_EQ(f.bitrate_mbps, 20.0f);
  EXPECT_EQ(window.frames(), 0u);
  EXPECT_FALSE(window.due(2'199'999));
  EXPECT_TRUE(window.due(2'200'000));
  // Elapsed time never below 0.01 s.
  StatsWindow instant(5);
  instant.count_frame();
  // Zero elapsed time counts as 0.01 s, so one frame gives 100 fps instead of a division by zero.
  EXPECT_FLOAT_EQ(instant.close(5, 0).fps, 100.0f);
}

}  // namespace
}  // namespace kq
