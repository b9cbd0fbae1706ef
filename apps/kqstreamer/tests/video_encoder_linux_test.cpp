// The Linux encoder end to end: pictures in, access units out, and FFmpeg's own decoder and
// prober as the judge of what came out (key frames, IDR on request, colour description,
// picture quality, crop and letterbox placement).
#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/encoder.h"
#include "encode/hw_encoder.h"
#include "encode/svt_av1_encoder_linux.h"

#include "video_repeat_test_support.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kq-encoder-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const char* name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool tool_present(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Smooth gradients with a bright square that moves 8 pixels a frame.
std::vector<std::uint8_t> moving_frame(int w, int h, int n) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  const int sx = (n * 8) % (w - 128);
  const int sy = (n * 3) % (h - 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool square = x >= sx && x < sx + 128 && y >= sy && y < sy + 128;
      p[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = square ? 240 : static_cast<std::uint8_t>(((x + y) / 4 + n * 2) & 0xFF);
      p[3] = 255;
    }
  }
  return px;
}

Picture bgra_picture(int w, int h, std::vector<std::uint8_t> bytes) {
  Picture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  picture.format = PixelFormat::Bgra8;
  picture.stride = static_cast<std::uint32_t>(w) * 4;
  picture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return picture;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Annex-B streams are written as they are; AV1 goes into an IVF file, one access unit a frame.
void write_stream(const fs::path& path, std::uint8_t codec, int w, int h, int fps,
                  const std::vector<EncodedUnit>& units) {
  std::vector<std::uint8_t> out;
  if (codec == kCodecAv1) {
    out = {'D', 'K', 'I', 'F'};
    put_le(out, 0, 2);
    put_le(out, 32, 2);
    out.insert(out.end(), {'A', 'V', '0', '1'});
    put_le(out, static_cast<std::uint64_t>(w), 2);
    put_le(out, static_cast<std::uint64_t>(h), 2);
    put_le(out, static_cast<std::uint64_t>(fps), 4);
    put_le(out, 1, 4);
    put_le(out, units.size(), 4);
    put_le(out, 0, 4);
  }
  std::uint64_t pts = 0;
  for (const EncodedUnit& unit : units) {
    if (codec == kCodecAv1) {
      put_le(out, unit.bytes.size(), 4);
      put_le(out, pts++, 8);
    }
    out.insert(out.end(), unit.bytes.begin(), unit.bytes.end());
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                               static_cast<std::streamsize>(out.size()));
}

const char* demuxer(std::uint8_t codec) {
  return codec == kCodecH264 ? "h264" : codec == kCodecHevc ? "hevc" : "ivf";
}

struct CodecCase {
  std::uint8_t codec;
  const char* name;
  // Pictures the library may still hold at the end or drop (x265 has two in flight; SVT-AV1
  // works on up to four and, when it falls behind, drops pictures rather than queue them: on a
  // busy machine that is many of these pictures, fed as fast as the test can).
  int held_back;
  // Units that are key frames, with a key frame asked for at picture 45; empty for a library
  // whose units do not follow the pictures one for one.
  std::set<int> keys;
  // The unit of a call may show one of the few pictures before it (SVT-AV1 gives a picture's
  // unit once it has the next, and its key frames a new instance serves at once).
  bool shows_earlier;
};
// A third of the pictures: enough left to check the key frames a second apart and each picture.
constexpr int kAv1MayDrop = 30;
const CodecCase kCodecs[] = {{kCodecH264, "H.264", 0, {0, 30, 45, 60}, false},
                             {kCodecHevc, "HEVC", 2, {0, 30, 45, 60}, false},
                             {kCodecAv1, "AV1", kAv1MayDrop, {}, true}};

double psnr(const std::uint8_t* a, const std::uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[i * 4 + c]) - b[i * 4 + c];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(pixels) * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class VideoEncoderLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_present("ffmpeg") || !tool_present("ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed as the decoding oracle";
    }
  }
  TempDir dir_;
};

TEST_F(VideoEncoderLinux, KeyFramesEverySecondIdrOnRequestAndFaithfulPictures) {
  // Small pictures and two and a half seconds of them: the library's choices are the same as at
  // full size, and the test holds within its time on a busy machine.
  constexpr int kW = 640, kH = 360, kFps = 30, kFrames = 75, kForced = 45;
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!hw_encoder_available(c.codec)) {
      std::printf("[  NOTE    ] no %s encoder in this FFmpeg\n", c.name);
      continue;
    }
    EncoderParams params{kW, kH, kW, kH, kFps, 20, c.codec, false};
    auto encoder = testing_support::library_encoder(params);
    ASSERT_TRUE(encoder) << encoder.error_text();
    EXPECT_EQ((*encoder)->params(), params);

    std::vector<std::vector<std::uint8_t>> sources;
    std::vector<EncodedUnit> units;
    std::vector<int> call_of_unit;
    for (int n = 0; n < kFrames; ++n) {
      sources.push_back(moving_frame(kW, kH, n));
      // AV1's instance for the next key frame is open before each picture, as on a machine
      // that keeps up with it.
      if (c.codec == kCodecAv1) {
        ASSERT_TRUE(testing_support::av1_next_key_instance_open(**encoder));
      }
      auto unit = (*encoder)->encode(bgra_picture(kW, kH, sources.back()), n * 333'333,
                                     n == kForced, false, 1.0f);
      ASSERT_TRUE(unit) << unit.error_text();
      // An empty answer means the picture is held back; units come out in picture order.
      if (c.held_back == 0) {
        ASSERT_FALSE(unit->bytes.empty()) << "frame " << n;
      }
      if (!unit->bytes.empty()) {
        units.push_back(std::move(*unit));
        call_of_unit.push_back(n);
      }
    }
    const int out = static_cast<int>(units.size());
    ASSERT_GE(out, kFrames - c.held_back);

    std::set<int> ours;
    std::vector<int> key_calls;
    for (int n = 0; n < out; ++n) {
      if (units[n].key_frame) {
        ours.insert(n);
        key_calls.push_back(call_of_unit[n]);
      }
    }
    const std::set<int>& expected = ours;
    if (!c.keys.empty()) {
      EXPECT_EQ(ours, c.keys);
    } else {
      // The first picture and the asked one come out as key frames at once; the others a
      // second of the stream's frames apart. The library makes a key frame of every second of
      // pictures it is given, and each one it is given comes out as one unit (those left out
      // while it falls behind, as on a busy machine, give none): a second of units.
      ASSERT_FALSE(key_calls.empty());
      EXPECT_EQ(key_calls.front(), 0);
      // The asked one at once: the instance opened ahead for it is open.
      const auto answer = std::lower_bound(key_calls.begin(), key_calls.end(), kForced);
      ASSERT_NE(answer, key_calls.end()) << "no key frame after the request";
      EXPECT_EQ(*answer, kForced) << "the key frame asked for came at call " << *answer;
      for (auto key = std::next(ours.begin()); key != ours.end(); ++key) {
        EXPECT_LE(*key - *std::prev(key), kFps) << "key frame at unit " << *key << " (call "
                                                 << call_of_unit[*key] << ")";
      }
      EXPECT_LE(kFrames - key_calls.back(), kFps + 4);
    }

    const fs::path stream = dir_ / "stream.bin";
    write_stream(stream, c.codec, kW, kH, kFps, units);

    // The prober's view of every frame: key flag and picture type.
    const std::string frames = run_output(
        std::string("ffprobe -v error -f ") + demuxer(c.codec) + " -i " + stream.string() +
        " -select_streams v:0 -show_entries frame=key_frame,pict_type -of csv=p=0");
    std::istringstream lines(frames);
    std::string line;
    std::set<int> probed_keys;
    int index = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      if (line.rfind("1,", 0) == 0) {
        probed_keys.insert(index);
        EXPECT_EQ(line.rfind("1,I", 0), 0u) << "frame " << index << ": " << line;
      }
      ++index;
    }
    EXPECT_EQ(index, out);
    EXPECT_EQ(probed_keys, expected);

    // Decoded pictures against the sources.
    const fs::path raw = dir_ / "decoded.bgra";
    const std::string decode = std::string("ffmpeg -v error -y -f ") + demuxer(c.codec) +
                               " -i " + stream.string() +
                               " -f rawvideo -pix_fmt bgra " + raw.string();
    ASSERT_EQ(std::system(decode.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    const size_t frame_bytes = static_cast<size_t>(kW) * kH * 4;
    ASSERT_EQ(decoded.size(), frame_bytes * out);
    double worst = 99;
    for (int n = 0; n < out; ++n) {
      const auto against = [&](int source) {
        return psnr(sources[source].data(), decoded.data() + frame_bytes * n,
                    static_cast<size_t>(kW) * kH);
      };
      double best = against(c.shows_earlier ? call_of_unit[n] : n);
      // The picture a unit shows was fed a few calls back, more when pictures were dropped
      // in between (none is fed while the library works on four).
      for (int back = 1; c.shows_earlier && back <= 8 && call_of_unit[n] - back >= 0; ++back) {
        best = std::max(best, against(call_of_unit[n] - back));
      }
      worst = std::min(worst, best);
    }
    std::printf("[  NOTE    ] %s: worst frame %.1f dB\n", c.name, worst);
    EXPECT_GT(worst, 30.0);
  }
}

// A grey picture of the given level (B = G = R).
std::vector<std::uint8_t> grey_frame(int w, int h, std::uint8_t level) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4, level);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// Decoded luma planes of a stream, one per unit, through FFmpeg (dav1d where present for AV1).
std::vector<std::vector<std::uint8_t>> decode_luma(const fs::path& dir, std::uint8_t codec, int w,
                                                   int h, const std::vector<EncodedUnit>& units) {
  const fs::path stream = dir / "luma.stream";
  write_stream(stream, codec, w, h, 60, units);
  const fs::path raw = dir / "luma.yuv";
  const std::string decode = std::string("ffmpeg -v error -y -f ") + demuxer(codec) + " -i " +
                             stream.string() + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                             raw.string();
  std::vector<std::vector<std::uint8_t>> lumas;
  if (std::system(decode.c_str()) != 0) return lumas;
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t frame = luma + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
    lumas.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + luma));
  }
  return lumas;
}

// The grey level of picture `n` in the AV1 tests below: eight levels, each far from the others.
std::uint8_t av1_test_level(int n) { return static_cast<std::uint8_t>(40 + (n % 8) * 24); }

// The units of calls `calls` decode to the picture of their call when they are key frames
// (`keys`), else to one of the few pictures before it.
void expect_av1_units_show_their_calls(const fs::path& dir, int w, int h,
                                       const std::vector<EncodedUnit>& units,
                                       const std::vector<int>& calls, const std::set<int>& keys) {
  const auto lumas = decode_luma(dir, kCodecAv1, w, h, units);
  ASSERT_EQ(lumas.size(), units.size());
  const auto expected = [](int n) { return 16 + 219.0 * av1_test_level(n) / 255.0; };
  for (size_t i = 0; i < units.size(); ++i) {
    const int call = calls[i];
    const std::uint8_t centre = lumas[i][static_cast<size_t>(h / 2) * w + w / 2];
    if (keys.count(call) != 0) {
      EXPECT_NEAR(centre, expected(call), 3.0) << "the key frame of call " << call;
      continue;
    }
    bool earlier = false;
    for (int back = 1; back <= 4 && call - back >= 0; ++back) {
      earlier = earlier || std::abs(centre - expected(call - back)) <= 3.0;
    }
    EXPECT_TRUE(earlier) << "unit of call " << call << " shows luma " << int{centre};
  }
}

// SVT-AV1 hands out a picture's unit once it has the next picture. The first unit still comes
// out at once, and a key frame asked for while the instance opened ahead for it is open codes
// the asked picture, in the unit of the call that asks. Every other unit shows the picture
// before its call or one a little earlier (the library works on a few at once), never a later
// one. The decoded luma tells which (limited-range BT.709 of a grey).
TEST_F(VideoEncoderLinux, Av1FirstUnitAtOnceAndKeyFrameForTheAskedPicture) {
  if (!hw_encoder_available(kCodecAv1)) GTEST_SKIP() << "no AV1 encoder";
  constexpr int kW = 640, kH = 360, kPictures = 40, kAsked = 23;
  auto encoder = testing_support::svt_av1_keeping_up({kW, kH, kW, kH, 60, 10, kCodecAv1, false});
  ASSERT_TRUE(encoder) << encoder.error_text();
  std::vector<EncodedUnit> units;
  std::vector<int> calls;
  for (int n = 0; n < kPictures; ++n) {
    if (n == kAsked) {
      ASSERT_TRUE(testing_support::av1_next_key_instance_open(**encoder));
    }
    Picture picture = bgra_picture(kW, kH, grey_frame(kW, kH, av1_test_level(n)));
    picture.serial = static_cast<std::uint64_t>(n) + 1;
    auto unit = (*encoder)->encode(picture, 0, n == kAsked, false, 1.0f);
    ASSERT_TRUE(unit) << unit.error_text();
    EXPECT_EQ(unit->key_frame, n == 0 || n == kAsked) << "picture " << n;
    if (n == 0 || n == kAsked) {
      ASSERT_FALSE(unit->bytes.empty()) << "picture " << n;
    }
    if (unit->bytes.empty()) continue;
    units.push_back(std::move(*unit));
    calls.push_back(n);
  }
  ASSERT_GE(units.size(), static_cast<size_t>(kPictures - 6));
  expect_av1_units_show_their_calls(dir_.path(), kW, kH, units, calls, {0, kAsked});
}

// Holds the instance SVT-AV1's encoder opens ahead before it opens, as a machine does on which
// opening one takes long, until the test lets it open (or a minute has gone, so that a test
// whose encoder waits for it ends).
class InstanceOpeningHeld {
 public:
  InstanceOpeningHeld() = default;
  ~InstanceOpeningHeld() { let_open(); }
  InstanceOpeningHeld(const InstanceOpeningHeld&) = delete;
  InstanceOpeningHeld& operator=(const InstanceOpeningHeld&) = delete;

  std::function<void()> hold() const {
    return [state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->released.wait_for(lock, std::chrono::minutes(1), [&] { return state->open; });
    };
  }
  void let_open() {
    {
      const std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = true;
    }
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A key frame asked for while the instance opened ahead for it is still opening (a busy
// machine): the asking picture waits for it no longer than a quarter of a second, the pictures
// go on meanwhile without a key frame however often the sender asks again, and the first
// picture once the instance is open is the key frame, coding that picture.
TEST_F(VideoEncoderLinux, Av1KeyFrameAskedWhileItsInstanceOpensComesOnceItIsOpen) {
  if (!hw_encoder_available(kCodecAv1)) GTEST_SKIP() << "no AV1 encoder";
  constexpr int kW = 640, kH = 360, kAsked = 5, kMeanwhile = 12, kOpened = kAsked + kMeanwhile + 1;
  constexpr auto kAskedWait = std::chrono::milliseconds(250);
  // Beyond the quarter second: the picture itself on a busy machine.
  constexpr auto kPictureWork = std::chrono::seconds(1);
  InstanceOpeningHeld opening;
  // Each call waits for the unit the library works on, as on a machine that keeps up with it:
  // what the pictures wait for the instance comes on top.
  auto encoder = create_svt_av1_encoder({kW, kH, kW, kH, 60, 10, kCodecAv1, false},
                                        {opening.hold(), testing_support::kAv1UnitWithin});
  ASSERT_TRUE(encoder) << encoder.error_text();
  std::vector<EncodedUnit> units;
  std::vector<int> calls;
  Clock::duration meanwhile{};
  for (int n = 0; n <= kOpened; ++n) {
    if (n == kAsked) {
      ASSERT_FALSE(svt_av1_next_key_instance_open(**encoder, std::chrono::milliseconds(0)))
          << "the instance opened ahead is held back";
    }
    if (n == kOpened) {
      opening.let_open();
      ASSERT_TRUE(testing_support::av1_next_key_instance_open(**encoder));
    }
    Picture picture = bgra_picture(kW, kH, grey_frame(kW, kH, av1_test_level(n)));
    picture.serial = static_cast<std::uint64_t>(n) + 1;
    const auto called = Clock::now();
    auto unit = (*encoder)->encode(picture, 0, n >= kAsked && n < kOpened, false, 1.0f);
    const Clock::duration took = Clock::now() - called;
    ASSERT_TRUE(unit) << unit.error_text();
    if (n == kAsked) {
      EXPECT_LT(took, kAskedWait + kPictureWork) << "the asking picture waited";
    }
    if (n > kAsked && n < kOpened) meanwhile += took;
    EXPECT_EQ(unit->key_frame, n == 0 || n == kOpened) << "picture " << n;
    if (n == 0 || n == kOpened) {
      ASSERT_FALSE(unit->bytes.empty()) << "picture " << n;
    }
    if (unit->bytes.empty()) continue;
    units.push_back(std::move(*unit));
    calls.push_back(n);
  }
  // Each asking again waiting a quarter of a second would stand the stream still.
  EXPECT_LT(meanwhile, kMeanwhile * kAskedWait) << "the pictures after the request waited";
  expect_av1_units_show_their_calls(dir_.path(), kW, kH, units, calls, {0, kOpened});
}

// A still picture goes out as repeats once the library has refined it. When the picture then
// changes, the change comes out within a few calls whatever the library held then: units of
// the earlier still picture that a library gives back meanwhile (SVT-AV1 hands one out only
// once it has the next picture) must not start the repeats again while it holds the change.
// Still runs of different lengths put the changes at different points of the refining and of
// the key-frame cadence.
TEST_F(VideoEncoderLinux, ChangeAfterAStillPictureComesOutWithinAFewCalls) {
  constexpr int kW = 640, kH = 360, kFps = 60;
  constexpr int kWithinCalls = 12;  // a few pictures in flight, with room for a busy machine
  const int still_runs[] = {50, 30, 25, 70, 20, 40, 90, 35, 28};
  const auto level = [](size_t run) { return static_cast<std::uint8_t>(30 + (run * 5 % 9) * 25); };
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!hw_encoder_available(c.codec)) {
      std::printf("[  NOTE    ] no %s encoder in this FFmpeg\n", c.name);
      continue;
    }
    auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, kFps, 10, c.codec, false});
    ASSERT_TRUE(encoder) << encoder.error_text();
    std::vector<EncodedUnit> units;
    std::vector<int> call_of_unit;
    std::vector<int> change_calls;
    int call = 0;
    for (size_t run = 0; run < std::size(still_runs); ++run) {
      // One picture (same storage, same serial) for the whole run: the capture's still screen.
      Picture picture = bgra_picture(kW, kH, grey_frame(kW, kH, level(run)));
      picture.serial = run + 1;
      change_calls.push_back(call);
      for (int k = 0; k < still_runs[run]; ++k, ++call) {
        auto unit = (*encoder)->encode(picture, 0, false, false, 1.0f);
        ASSERT_TRUE(unit) << unit.error_text();
        if (unit->bytes.empty()) continue;
        units.push_back(std::move(*unit));
        call_of_unit.push_back(call);
      }
    }
    const auto lumas = decode_luma(dir_.path(), c.codec, kW, kH, units);
    ASSERT_EQ(lumas.size(), units.size());
    for (size_t run = 1; run < std::size(still_runs); ++run) {
      const double expected = 16 + 219.0 * level(run) / 255.0;
      int seen = -1;
      for (size_t i = 0; i < units.size() && seen < 0; ++i) {
        const std::uint8_t centre = lumas[i][static_cast<size_t>(kH / 2) * kW + kW / 2];
        if (call_of_unit[i] >= change_calls[run] && std::abs(centre - expected) <= 4.0) {
          seen = call_of_unit[i];
        }
      }
      ASSERT_GE(seen, 0) << "the change at call " << change_calls[run] << " never came out";
      EXPECT_LE(seen - change_calls[run], kWithinCalls)
          << "the change at call " << change_calls[run] << " came out at call " << seen;
    }
  }
}

// A still screen costs little whatever the asked rate: once the library has refined the
// picture after a change, its units are small or repeats stand in for them. x265 pads every
// picture to the asked rate with filler data once its buffer is full, which would cost a still
// screen the whole rate, so the test asks for the rate of a real stream and changes the picture
// often enough for the library to encode many pictures.
TEST_F(VideoEncoderLinux, AStillScreenCostsLittleAtAHighRate) {
  constexpr int kW = 1280, kH = 720, kFps = 60, kMbps = 40;
  constexpr int kChanges = 12, kStillCalls = 30;
  // Per picture on average: a flat picture's changes and key frames, and repeats between.
  constexpr double kMostBytesPerCall = 1500;
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!hw_encoder_available(c.codec)) {
      std::printf("[  NOTE    ] no %s encoder in this FFmpeg\n", c.name);
      continue;
    }
    auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, kFps, kMbps, c.codec, false});
    ASSERT_TRUE(encoder) << encoder.error_text();
    std::size_t bytes = 0, biggest = 0;
    for (int change = 0; change < kChanges; ++change) {
      Picture picture = bgra_picture(kW, kH, grey_frame(kW, kH, static_cast<std::uint8_t>(40 + change * 15)));
      picture.serial = static_cast<std::uint64_t>(change) + 1;
      for (int k = 0; k < kStillCalls; ++k) {
        auto unit = (*encoder)->encode(picture, 0, false, false, 1.0f);
        ASSERT_TRUE(unit) << unit.error_text();
        bytes += unit->bytes.size();
        biggest = std::max(biggest, unit->bytes.size());
      }
    }
    const double per_call = static_cast<double>(bytes) / (kChanges * kStillCalls);
    std::printf("[  NOTE    ] %s: %.0f bytes a picture, the largest %zu\n", c.name, per_call, biggest);
    EXPECT_LE(per_call, kMostBytesPerCall) << "the largest unit had " << biggest << " bytes";
  }
}

// The asked rate holds on content that needs every bit (fresh noise each picture); the
// benchmark records it exactly at 1080p60.
TEST_F(VideoEncoderLinux, Av1HoldsTheAskedBitRate) {
  if (!hw_encoder_available(kCodecAv1)) GTEST_SKIP() << "no AV1 encoder";
  constexpr int kW = 640, kH = 360, kFps = 30, kPictures = 120, kMbps = 10;
  auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, kFps, kMbps, kCodecAv1, false});
  ASSERT_TRUE(encoder) << encoder.error_text();
  std::uint32_t seed = 12345;
  std::size_t bytes = 0;
  for (int n = 0; n < kPictures; ++n) {
    std::vector<std::uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (size_t i = 0; i < px.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      px[i] = static_cast<std::uint8_t>(64 + ((seed >> 24) & 0x7F));
    }
    auto unit = (*encoder)->encode(bgra_picture(kW, kH, std::move(px)), 0, false, false, 1.0f);
    ASSERT_TRUE(unit) << unit.error_text();
    bytes += unit->bytes.size();
  }
  const double mbps = bytes * 8.0 / (static_cast<double>(kPictures) / kFps) / 1e6;
  std::printf("[  NOTE    ] AV1: %.2f Mbit/s at %d asked\n", mbps, kMbps);
  EXPECT_GT(mbps, kMbps * 0.75);
  EXPECT_LT(mbps, kMbps * 1.25);
}

std::map<std::string, std::string> probe_stream(const fs::path& file, const char* format) {
  const std::string text = run_output(
      std::string("ffprobe -v error -f ") + format + " -i " + file.string() +
      " -select_streams v:0 -show_entries "
      "stream=profile,pix_fmt,color_range,color_space,color_transfer,color_primaries,width,"
      "height -of default=nw=1");
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

TEST_F(VideoEncoderLinux, ColourDescriptionAndProfile) {
  struct Case {
    std::uint8_t codec;
    bool hdr;
    const char* profile;
    const char* pix_fmt;
    const char* primaries;
    const char* transfer;
    const char* matrix;
  };
  const Case cases[] = {
      {kCodecH264, false, "High", "yuv420p", "bt709", "bt709", "bt709"},
      // HDR asked of H.264 or AV1 gives an ordinary SDR stream.
      {kCodecH264, true, "High", "yuv420p", "bt709", "bt709", "bt709"},
      {kCodecHevc, false, "Main", "yuv420p", "bt709", "bt709", "bt709"},
      {kCodecHevc, true, "Main 10", "yuv420p10le", "bt2020", "smpte2084", "bt2020nc"},
      {kCodecAv1, true, "Main", "yuv420p", "bt709", "bt709", "bt709"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(codec_display_name(c.codec)) + (c.hdr ? " HDR" : " SDR"));
    if (!hw_encoder_available(c.codec)) continue;
    auto encoder = create_hw_encoder(nullptr, {320, 180, 320, 180, 30, 10, c.codec, c.hdr});
    ASSERT_TRUE(encoder) << encoder.error_text();
    std::vector<EncodedUnit> units;
    for (int n = 0; n < 12; ++n) {
      auto unit = (*encoder)->encode(bgra_picture(320, 180, moving_frame(320, 180, n)), 0, false,
                                     false, 1.0f);
      ASSERT_TRUE(unit) << unit.error_text();
      if (!unit->bytes.empty()) units.push_back(std::move(*unit));
    }
    ASSERT_FALSE(units.empty());
    const fs::path stream = dir_ / "colour.bin";
    write_stream(stream, c.codec, 320, 180, 30, units);
    auto fields = probe_stream(stream, demuxer(c.codec));
    EXPECT_EQ(fields["profile"], c.profile);
    EXPECT_EQ(fields["pix_fmt"], c.pix_fmt);
    EXPECT_EQ(fields["color_range"], "tv");
    EXPECT_EQ(fields["color_primaries"], c.primaries);
    EXPECT_EQ(fields["color_transfer"], c.transfer);
    EXPECT_EQ(fields["color_space"], c.matrix);
  }
}

TEST_F(VideoEncoderLinux, WideSourceIsCroppedToItsCentreOrShownBetweenBars) {
  // 512 x 128: red, green and blue bands of 128, 256 and 128 columns; output 256 x 128.
  constexpr int kW = 512, kH = 128, kOw = 256, kOh = 128;
  std::vector<std::uint8_t> bands(static_cast<size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &bands[(static_cast<size_t>(y) * kW + x) * 4];
      p[0] = x >= 384 ? 255 : 0;
      p[1] = x >= 128 && x < 384 ? 255 : 0;
      p[2] = x < 128 ? 255 : 0;
      p[3] = 255;
    }
  }
  struct Probe {
    int x, y;
    std::uint8_t b, g, r;
  };
  struct Case {
    bool letterbox;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // Crop keeps source columns 128..383: green only.
      {false, {{8, 64, 0, 255, 0}, {128, 8, 0, 255, 0}, {248, 120, 0, 255, 0}}},
      // Bars: the picture fills rows 32..95, the bands at a half scale; black above and below.
      {true,
       {{128, 8, 0, 0, 0},
        {128, 120, 0, 0, 0},
        {24, 64, 0, 0, 255},
        {128, 64, 0, 255, 0},
        {232, 64, 255, 0, 0},
        {128, 40, 0, 255, 0},
        {128, 88, 0, 255, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letterbox ? "bars" : "crop");
    auto encoder =
        create_hw_encoder(nullptr, {kW, kH, kOw, kOh, 30, 20, kCodecH264, false});
    ASSERT_TRUE(encoder) << encoder.error_text();
    auto unit = (*encoder)->encode(bgra_picture(kW, kH, bands), 0, false, c.letterbox, 1.0f);
    ASSERT_TRUE(unit) << unit.error_text();
    const fs::path stream = dir_ / "fit.h264";
    write_stream(stream, kCodecH264, kOw, kOh, 30, {*unit});
    const fs::path raw = dir_ / "fit.bgra";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f h264 -i " + stream.string() +
                           " -f rawvideo -pix_fmt bgra " + raw.string())
                              .c_str()),
              0);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> px((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
    ASSERT_EQ(px.size(), static_cast<size_t>(kOw) * kOh * 4);
    for (const Probe& p : c.probes) {
      const std::uint8_t* got = &px[(static_cast<size_t>(p.y) * kOw + p.x) * 4];
      EXPECT_NEAR(got[0], p.b, 24) << p.x << "," << p.y;
      EXPECT_NEAR(got[1], p.g, 24) << p.x << "," << p.y;
      EXPECT_NEAR(got[2], p.r, 24) << p.x << "," << p.y;
    }
  }
}

// A capture that tells which rows changed since its previous picture lets the encoder convert
// only those rows; the stream must be the one the whole pictures give, to the byte.
TEST(VideoEncoderLinuxRows, ChangedRowsEncodeLikeWholePictures) {
  constexpr int kW = 320;
  constexpr int kH = 180;
  const auto encode_all = [&](bool tell_rows) {
    auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, 30, 10, kCodecH264, false});
    EXPECT_TRUE(encoder.ok()) << encoder.error_text();
    std::vector<std::uint8_t> stream;
    if (!encoder.ok()) return stream;
    std::vector<std::uint8_t> screen = moving_frame(kW, kH, 0);
    int bar = -1;
    for (int n = 0; n < 14; ++n) {
      // A bar of 11 rows moves down 13 rows a picture (odd rows, so that row pairs split).
      const int old_bar = bar;
      bar = 5 + (n * 13) % (kH - 20);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          std::uint8_t* p = &screen[(static_cast<std::size_t>(y) * kW + x) * 4];
          const bool in_bar = y >= bar && y < bar + 11;
          const bool was_bar = old_bar >= 0 && y >= old_bar && y < old_bar + 11;
          if (in_bar) {
            p[0] = static_cast<std::uint8_t>(40 * n + x);
            p[1] = 200;
            p[2] = static_cast<std::uint8_t>(x * 3);
          } else if (was_bar) {
            p[0] = p[1] = p[2] = 16;
          }
        }
      }
      Picture picture = bgra_picture(kW, kH, screen);
      picture.serial = 1000 + static_cast<std::uint64_t>(n);
      if (tell_rows && old_bar >= 0) {
        picture.base_serial = picture.serial - 1;
        picture.changed_top = static_cast<std::uint32_t>(std::min(bar, old_bar));
        picture.changed_bottom = static_cast<std::uint32_t>(std::max(bar, old_bar) + 11);
      }
      auto unit = (*encoder)->encode(picture, n * 333'333, false, false, 1.0f);
      EXPECT_TRUE(unit.ok()) << unit.error_text();
      if (unit.ok()) stream.insert(stream.end(), unit->bytes.begin(), unit->bytes.end());
    }
    return stream;
  };
  const std::vector<std::uint8_t> whole = encode_all(false);
  ASSERT_FALSE(whole.empty());
  EXPECT_TRUE(encode_all(true) == whole);
}

TEST(VideoEncoderLinuxErrors, IncompletePictureIsAnErrorNotACrash) {
  if (!hw_encoder_available(kCodecH264)) GTEST_SKIP() << "no H.264 encoder";
  auto encoder = create_hw_encoder(nullptr, {64, 64, 64, 64, 30, 10, kCodecH264, false});
  ASSERT_TRUE(encoder) << encoder.error_text();
  Picture short_rows = bgra_picture(64, 64, std::vector<std::uint8_t>(64 * 63 * 4));
  EXPECT_FALSE((*encoder)->encode(short_rows, 0, false, false, 1.0f));
  Picture none;
  EXPECT_FALSE((*encoder)->encode(none, 0, false, false, 1.0f));
  // A good picture still encodes afterwards.
  auto unit = (*encoder)->encode(bgra_picture(64, 64, moving_frame(64, 64, 0)), 0, false, false,
                                 1.0f);
  ASSERT_TRUE(unit) << unit.error_text();
  EXPECT_TRUE(unit->key_frame);
}

// A working library is never taken for one that stopped answering, also while a still screen
// goes out as repeats for longer than the 2 s limit (SVT-AV1 holds the last picture it was fed
// all that time) and when changing pictures follow.
TEST(VideoEncoderLinuxAnswers, AWorkingLibraryOnAStillScreenHasNotStoppedAnswering) {
  constexpr int kW = 320, kH = 180, kFps = 30;
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!hw_encoder_available(c.codec)) continue;
    auto encoder = create_hw_encoder(nullptr, {kW, kH, kW, kH, kFps, 4, c.codec, false});
    ASSERT_TRUE(encoder) << encoder.error_text();
    std::uint64_t serial = 0;
    std::int64_t n = 0;
    const auto encode = [&](const Picture& picture) {
      auto unit = (*encoder)->encode(picture, n * 333'333, false, false, 1.0f);
      ++n;
      ASSERT_TRUE(unit) << "picture " << n << ": " << unit.error_text();
      EXPECT_FALSE((*encoder)->stopped_answering()) << "picture " << n;
    };
    const auto moving = [&](int count) {
      for (int i = 0; i < count; ++i) {
        Picture picture = bgra_picture(kW, kH, moving_frame(kW, kH, static_cast<int>(n)));
        picture.serial = ++serial;
        encode(picture);
      }
    };
    moving(15);
    // The capture's unchanged picture (same storage, same serial) for 3 s at the frame rate.
    Picture still = bgra_picture(kW, kH, moving_frame(kW, kH, 1000));
    still.serial = ++serial;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      encode(still);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    }
    moving(15);
  }
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
