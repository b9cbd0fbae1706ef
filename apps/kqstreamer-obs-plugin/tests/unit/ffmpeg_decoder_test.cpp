#include "decode/ffmpeg_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "receive/data_files.h"
#include "decode/decode_worker.h"
#include "fake_obs_api.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "receive/tcp_byte_stream.h"
#include "kq/proto/media.h"
#include "receive/tcp_video.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FfmpegPicture, ConversionTable) {
  // A 5 x 3 yuv420p picture: odd sizes, chroma planes of (3 + 1) / 2 = 2 rows.
  std::vector<std::uint8_t> y(8 * 3), u(4 * 2), v(4 * 2);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(100 + i);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(200 + i);
  av::Frame f{};
  f.width = 5;
  f.height = 3;
  f.format = av::kPixFmtYuv420p;
  f.data[0] = y.data();
  f.data[1] = u.data();
  f.data[2] = v.data();
  f.linesize[0] = 8;
  f.linesize[1] = 4;
  f.linesize[2] = 4;
  auto p = picture_from_frame(f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 5u);
  EXPECT_EQ(p->height, 3u);
  EXPECT_EQ(p->linesize0, 5u);
  EXPECT_EQ(p->linesize1, 5u);
  EXPECT_FALSE(p->p010);
  EXPECT_EQ(p->plane0, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20}));
  EXPECT_EQ(p->plane1, (std::vector<std::uint8_t>{100, 200, 101, 201, 0, 104, 204, 105, 205, 0}));

  // The same picture stored bottom-up: data points at the top row, line sizes are negative.
  av::Frame flipped = f;
  flipped.data[0] = y.data() + 16;
  flipped.linesize[0] = -8;
  flipped.data[1] = u.data() + 4;
  flipped.linesize[1] = -4;
  flipped.data[2] = v.data() + 4;
  flipped.linesize[2] = -4;
  p = picture_from_frame(flipped);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plane0, (std::vector<std::uint8_t>{16, 17, 18, 19, 20, 8, 9, 10, 11, 12, 0, 1, 2, 3, 4}));
  EXPECT_EQ(p->plane1, (std::vector<std::uint8_t>{104, 204, 105, 205, 0, 100, 200, 101, 201, 0}));

  // NV12 rows are copied; 1920 x 1080 with padded rows gives tight planes.
  std::vector<std::uint8_t> big_y(1984 * 1080, 1), big_uv(1984 * 540, 2);
  av::Frame nv12{};
  nv12.width = 1920;
  nv12.height = 1080;
  nv12.format = av::kPixFmtNv12;
  nv12.data[0] = big_y.data();
  nv12.data[1] = big_uv.data();
  nv12.linesize[0] = 1984;
  nv12.linesize[1] = 1984;
  p = picture_from_frame(nv12);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plane0.size(), 2073600u);
  EXPECT_EQ(p->plane1.size(), 1036800u);

  struct Refused {
    const char* what;
    av::Frame frame;
  };
  std::vector<Refused> refused;
  auto with = [&](const char* what, auto change) {
    av::Frame g = f;
    change(g);
    refused.push_back({what, g});
  };
  with("width 0", [](av::Frame& g) { g.width = 0; });
  with("negative height", [](av::Frame& g) { g.height = -3; });
  with("width 8193", [](av::Frame& g) { g.width = 8193; });
  with("height 8193", [](av::Frame& g) { g.height = 8193; });
  with("10-bit format", [](av::Frame& g) { g.format = 64; });
  with("no V plane", [](av::Frame& g) { g.data[2] = nullptr; });
  with("no luma", [](av::Frame& g) { g.data[0] = nullptr; });
  with("luma rows shorter than the width", [](av::Frame& g) { g.linesize[0] = 4; });
  with("chroma rows too short", [](av::Frame& g) { g.linesize[1] = 2; });
  for (const Refused& r : refused) EXPECT_FALSE(picture_from_frame(r.frame)) << r.what;
}

TEST(FfmpegPicture, DeepFormatsBecomeP010) {
  // A 5 x 3 picture of 16-bit little-endian samples; chroma 3 samples wide, 2 rows.
  auto le16 = [](std::initializer_list<unsigned> values) {
    std::vector<std::uint8_t> out;
    for (unsigned v : values) out.push_back(static_cast<std::uint8_t>(v)), out.push_back(static_cast<std::uint8_t>(v >> 8));
    return out;
  };
  const std::vector<unsigned> luma = {0, 1, 64, 512, 1023, 940, 100, 200, 300, 400, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> y;
  for (unsigned v : luma) y.push_back(static_cast<std::uint8_t>(v)), y.push_back(static_cast<std::uint8_t>(v >> 8));
  const auto u = le16({512, 513, 514, 515, 516, 517});
  const auto v = le16({64, 65, 66, 67, 68, 69});
  // Interleaved chroma for the semi-planar formats: 3 pairs a row.
  const auto uv = le16({0xFFC0, 0x1000, 0x8000, 0x0040, 0x1234, 0xABCD, 1, 2, 3, 4, 5, 6});

  struct Case {
    const char* what;
    int format;
    bool planar;
    std::vector<unsigned> plane0;  // expected 16-bit samples
    std::vector<unsigned> plane1;
  };
  auto shifted = [&](int shift) {
    std::vector<unsigned> out;
    for (unsigned s : luma) out.push_back((s << shift) & 0xFFFF);
    return out;
  };
  const Case cases[] = {
      {"yuv420p10le", av::kPixFmtYuv420p10le, true, shifted(6),
       {512u << 6, 64u << 6, 513u << 6, 65u << 6, 0, 515u << 6, 67u << 6, 516u << 6, 68u << 6, 0}},
      {"yuv420p12le", av::kPixFmtYuv420p12le, true, shifted(4),
       {512u << 4, 64u << 4, 513u << 4, 65u << 4, 0, 515u << 4, 67u << 4, 516u << 4, 68u << 4, 0}},
      {"p010le", av::kPixFmtP010le, false, shifted(0),
       {0xFFC0, 0x1000, 0x8000, 0x0040, 0x1234, 1, 2, 3, 4, 5}},
      {"p016le", av::kPixFmtP016le, false, shifted(0),
       {0xFFC0, 0x1000, 0x8000, 0x0040, 0x1234, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    av::Frame f{};
    f.width = 5;
    f.height = 3;
    f.format = c.format;
    f.data[0] = const_cast<std::uint8_t*>(y.data());
    f.linesize[0] = 10;
    if (c.planar) {
      f.data[1] = const_cast<std::uint8_t*>(u.data());
      f.data[2] = const_cast<std::uint8_t*>(v.data());
      f.linesize[1] = f.linesize[2] = 6;
    } else {
      f.data[1] = const_cast<std::uint8_t*>(uv.data());
      f.linesize[1] = 12;
    }
    auto p = picture_from_frame(f);
    ASSERT_TRUE(p) << c.what;
    EXPECT_TRUE(p->p010) << c.what;
    EXPECT_EQ(p->linesize0, 10u) << c.what;
    EXPECT_EQ(p->linesize1, 10u) << c.what;
    auto samples = [](const std::vector<std::uint8_t>& bytes) {
      std::vector<unsigned> out;
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i] | (bytes[i + 1] << 8));
      return out;
    };
    EXPECT_EQ(samples(p->plane0), c.plane0) << c.what;
    EXPECT_EQ(samples(p->plane1), c.plane1) << c.what;
    // Rows shorter than two bytes a sample are refused.
    f.linesize[0] = 9;
    EXPECT_FALSE(picture_from_frame(f)) << c.what;
  }
}

// A scripted FFmpeg: which names exist and open, and what sending answers.
struct Script {
  std::vector<std::string> existing;
  std::vector<std::string> opening;
  std::vector<std::string> calls;
  std::vector<int> send_results;  // consumed in order; 0 when empty
  int frames_ready = 0;
  std::string options;  // " key=value" for every option set since the last open
} g_script;

struct FakeCodec {
  std::string name;
};
std::vector<FakeCodec> g_codecs(8);
std::vector<std::uint8_t> g_y(16 * 16, 50), g_u(8 * 8, 60), g_v(8 * 8, 70);

FfmpegApi scripted_api() {
  FfmpegApi api;
  api.avcodec_find_decoder_by_name = [](const char* name) -> const av::Codec* {
    g_script.calls.push_back(std::string("find ") + name);
    for (std::size_t i = 0; i < g_script.existing.size(); ++i) {
      if (g_script.existing[i] == name) {
        g_codecs[i].name = name;
        return reinterpret_cast<const av::Codec*>(&g_codecs[i]);
      }
    }
    return nullptr;
  };
  api.avcodec_alloc_context3 = [](const av::Codec* c) -> av::CodecContext* {
    return reinterpret_cast<av::CodecContext*>(const_cast<av::Codec*>(c));
  };
  api.avcodec_open2 = [](av::CodecContext* c, const av::Codec*, av::Dictionary** options) -> int {
    const std::string name = reinterpret_cast<FakeCodec*>(c)->name;
    g_script.calls.push_back("open " + name + (options != nullptr && *options != nullptr ? g_script.options : ""));
    g_script.options.clear();
    for (const auto& n : g_script.opening) {
      if (n == name) return 0;
    }
    return -1;
  };
  api.avcodec_free_context = [](av::CodecContext** c) {
    g_script.calls.push_back("free " + reinterpret_cast<FakeCodec*>(*c)->name);
    *c = nullptr;
  };
  api.avcodec_send_packet = [](av::CodecContext*, const av::Packet*) -> int {
    g_script.calls.push_back("send");
    if (g_script.send_results.empty()) {
      ++g_script.frames_ready;
      return 0;
    }
    const int r = g_script.send_results.front();
    g_script.send_results.erase(g_script.send_results.begin());
    if (r == 0) ++g_script.frames_ready;
    return r;
  };
  api.avcodec_receive_frame = [](av::CodecContext*, av::Frame* f) -> int {
    g_script.calls.push_back("receive");
    if (g_script.frames_ready == 0) return av::kErrorAgain;
    --g_script.frames_ready;
    *f = av::Frame{};
    f->width = 16;
    f->height = 16;
    f->format = av::kPixFmtYuv420p;
    f->data[0] = g_y.data();
    f->data[1] = g_u.data();
    f->data[2] = g_v.data();
    f->linesize[0] = 16;
    f->linesize[1] = 8;
    f->linesize[2] = 8;
    return 0;
  };
  api.avcodec_flush_buffers = [](av::CodecContext*) {
    g_script.calls.push_back("flush");
    g_script.frames_ready = 0;
  };
  static av::Packet packet;
  static std::vector<std::uint8_t> packet_bytes;
  static av::Frame frame;
  api.av_packet_alloc = []() -> av::Packet* { return &packet; };
  api.av_packet_free = [](av::Packet** p) { *p = nullptr; };
  api.av_packet_unref = [](av::Packet* p) { p->data = nullptr, p->size = 0; };
  api.av_new_packet = [](av::Packet* p, int size) -> int {
    packet_bytes.assign(static_cast<std::size_t>(size), 0);
    p->data = packet_bytes.data();
    p->size = size;
    return 0;
  };
  api.av_frame_alloc = []() -> av::Frame* { return &frame; };
  api.av_frame_free = [](av::Frame** f) { *f = nullptr; };
  api.av_frame_unref = [](av::Frame*) {};
  api.av_dict_set = [](av::Dictionary** d, const char* key, const char* value, int) -> int {
    g_script.options += std::string(" ") + key + "=" + value;
    static int dummy;
    *d = reinterpret_cast<av::Dictionary*>(&dummy);
    return 0;
  };
  api.av_dict_free = [](av::Dictionary** d) { *d = nullptr; };
  return api;
}

TEST(FfmpegDecoderOpen, HardwareFirstThenSoftwareWithSliceThreadsAndLowDelay) {
  g_script = Script{};
  g_script.existing = {"hevc_cuvid", "hevc"};
  g_script.opening = {"hevc"};
  static const FfmpegApi api = scripted_api();
  auto opened = open_ffmpeg_decoder(0, &api);
  ASSERT_TRUE(opened) << opened.error_text();
  EXPECT_EQ((*opened)->decoder_name, "hevc");
  EXPECT_EQ(g_script.calls, (std::vector<std::string>{"find hevc_cuvid", "open hevc_cuvid", "free hevc_cuvid",
                                                      "find hevc_amf", "find hevc",
                                                      "open hevc threads=0 thread_type=slice flags=+low_delay"}));
  g_script.existing = {};
  auto none = open_ffmpeg_decoder(1, &api);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error_text(), "FFmpeg sin decodificador funcional para H.264 (AVC)");
  EXPECT_EQ(open_ffmpeg_decoder(2, &api).error_text(), "FFmpeg sin decodificador funcional para AV1");
}

// A hardware decoder that did not open is not tried again while it is listed as missing; one
// that opens is tried every time, and software decoders are never listed.
TEST(FfmpegDecoderOpen, AMissingHardwareDecoderIsTriedOnce) {
  g_script = Script{};
  g_script.existing = {"hevc_cuvid", "hevc", "h264_cuvid", "h264"};
  g_script.opening = {"hevc", "h264_cuvid"};
  static const FfmpegApi api = scripted_api();
  MissingDecoders missing;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_script.calls.clear();
    auto hevc = open_ffmpeg_decoder(0, &api, &missing);
    ASSERT_TRUE(hevc) << hevc.error_text();
    EXPECT_EQ((*hevc)->decoder_name, "hevc");
    const std::vector<std::string> software = {"find hevc", "open hevc threads=0 thread_type=slice flags=+low_delay"};
    std::vector<std::string> expected = {"find hevc_cuvid", "open hevc_cuvid", "free hevc_cuvid", "find hevc_amf"};
    if (round > 0) expected.clear();
    expected.insert(expected.end(), software.begin(), software.end());
    EXPECT_EQ(g_script.calls, expected);
    g_script.calls.clear();
    auto h264 = open_ffmpeg_decoder(1, &api, &missing);
    ASSERT_TRUE(h264) << h264.error_text();
    EXPECT_EQ((*h264)->decoder_name, "h264_cuvid");
    EXPECT_EQ(g_script.calls, (std::vector<std::string>{"find h264_cuvid", "open h264_cuvid"}));
  }
  EXPECT_TRUE(missing.missing("hevc_cuvid"));
  EXPECT_TRUE(missing.missing("hevc_amf"));
  EXPECT_FALSE(missing.missing("hevc"));
  EXPECT_FALSE(missing.missing("h264_cuvid"));
  // Without a list every hardware decoder is tried again.
  g_script.calls.clear();
  ASSERT_TRUE(open_ffmpeg_decoder(0, &api));
  EXPECT_EQ(g_script.calls.front(), "find hevc_cuvid");
}

// A fresh H.264 decoder over the scripted table.
std::unique_ptr<FfmpegDecoder> open_scripted_h264() {
  g_script = Script{};
  g_script.existing = {"h264"};
  g_script.opening = {"h264"};
  static const FfmpegApi api = scripted_api();
  auto opened = open_ffmpeg_decoder(1, &api);
  return opened ? std::move(opened).value() : nullptr;
}

TEST(FfmpegDecoderOpen, APacketRefusedWithEagainIsSentAgainAfterReceiving) {
  auto opened = open_scripted_h264();
  ASSERT_TRUE(opened);
  FfmpegDecoder& decoder = *opened;
  g_script.frames_ready = 1;  // a picture waits inside the decoder
  g_script.send_results = {av::kErrorAgain, 0};
  g_script.calls.clear();
  auto picture = decoder.decode(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(picture);
  EXPECT_EQ(g_script.calls, (std::vector<std::string>{"send", "receive", "send"}));
  // The packet got in: its picture comes with the next call.
  EXPECT_EQ(g_script.frames_ready, 1);
  EXPECT_FALSE(decoder.decode({}));
  EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>(16777217)));
  EXPECT_TRUE(decoder.decode(std::vector<std::uint8_t>(16777216)));
}

// A flush empties FFmpeg's decoder and clears a lost frame; a failed decoder is not flushed.
TEST(FfmpegDecoderOpen, FlushEmptiesTheDecoderUnlessItFailed) {
  auto opened = open_scripted_h264();
  ASSERT_TRUE(opened);
  FfmpegDecoder& decoder = *opened;
  g_script.send_results = {av::kErrorAgain, av::kErrorAgain};  // not taken: a lost frame
  EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(decoder.lost_frame());
  g_script.calls.clear();
  EXPECT_TRUE(decoder.flush());
  EXPECT_EQ(g_script.calls, std::vector<std::string>{"flush"});
  EXPECT_FALSE(decoder.lost_frame());
  EXPECT_TRUE(decoder.decode(std::vector<std::uint8_t>{4, 5, 6}));
  constexpr int kInvalidData = -1094995529;  // AVERROR_INVALIDDATA
  g_script.send_results = {kInvalidData};
  EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>{7, 8, 9}));
  ASSERT_TRUE(decoder.failed());
  g_script.calls.clear();
  EXPECT_FALSE(decoder.flush());
  EXPECT_TRUE(g_script.calls.empty());
}

TEST(FfmpegDecoderOpen, OnlyARealErrorMarksTheDecoderFailedAndAPacketNotTakenIsALostFrame) {
  constexpr int kInvalidData = -1094995529;  // AVERROR_INVALIDDATA
  struct Case {
    const char* what;
    int waiting;  // pictures inside the decoder before the call
    std::vector<int> send_results;
    bool picture;
    bool failed;
    bool lost;
  };
  const Case cases[] = {
      {"picture", 0, {0}, true, false, false},
      {"output full, then taken", 1, {av::kErrorAgain, 0}, true, false, false},
      {"invalid data", 0, {kInvalidData}, false, true, true},
      {"output full, nothing to take, then invalid data", 0, {av::kErrorAgain, kInvalidData}, false, true, true},
      {"output full, a picture taken, then invalid data", 1, {av::kErrorAgain, kInvalidData}, true, true, true},
      {"output full, a picture taken, refused again", 1, {av::kErrorAgain, av::kErrorAgain}, true, false, true},
      {"output full, nothing to take, refused again", 0, {av::kErrorAgain, av::kErrorAgain}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_scripted_h264();
    ASSERT_TRUE(opened);
    g_script.frames_ready = c.waiting;
    g_script.send_results = c.send_results;
    EXPECT_EQ(opened->decode(std::vector<std::uint8_t>{1, 2, 3}).has_value(), c.picture);
    EXPECT_EQ(opened->failed(), c.failed);
    EXPECT_EQ(opened->lost_frame(), c.lost);
    if (c.failed) continue;
    // The next packet that goes in is no loss.
    g_script.send_results = {0};
    EXPECT_TRUE(opened->decode(std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_FALSE(opened->lost_frame());
  }
  // A packet that cannot go in at all is a lost frame too; an empty frame loses nothing.
  auto opened = open_scripted_h264();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->decode(std::vector<std::uint8_t>(16777217)));
  EXPECT_TRUE(opened->lost_frame());
  EXPECT_FALSE(opened->decode({}));
  EXPECT_FALSE(opened->lost_frame());
  EXPECT_FALSE(opened->failed());
}

// AV1 with the real FFmpeg: FFmpeg's own "av1" decoder only drives a hardware accelerator, so
// without one the picture must come from dav1d, and match the ffmpeg tool's own decoding.
TEST(RealFfmpegAv1, KeyFrameDecodesInSoftwareAsTheToolDecodesIt) {
#ifdef _WIN32
  GTEST_SKIP() << "OBS's FFmpeg libraries are not present in the Windows test environment";
#else
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libsvtav1") != 0) {
    GTEST_SKIP() << "no ffmpeg tool with the SVT-AV1 encoder";
  }
  const fs::path dir = fs::temp_directory_path() / ("kq_obs_av1_" + std::to_string(current_process_id()));
  fs::create_directories(dir);
  const fs::path stream = dir / "key.obu";
  const fs::path oracle = dir / "key.yuv";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                           "-frames:v 1 -pix_fmt yuv420p -c:v libsvtav1 -f obu '" + stream.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string decode = "ffmpeg -hide_banner -loglevel error -y -f obu -i '" + stream.string() +
                             "' -f rawvideo -pix_fmt yuv420p '" + oracle.string() + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const auto access_unit = read(stream);
  const auto expected = read(oracle);
  fs::remove_all(dir);
  ASSERT_EQ(expected.size(), 320u * 240 * 3 / 2);

  auto opened = open_ffmpeg_decoder(2);
  ASSERT_TRUE(opened) << opened.error_text();
  std::optional<DecodedPicture> picture;
  for (int n = 0; n < 8 && !picture; ++n) picture = (*opened)->decode(access_unit);
  ASSERT_TRUE(picture) << "no AV1 picture from " << (*opened)->decoder_name;
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 240u);
  ASSERT_GE(picture->linesize0, 320u);
  std::size_t differing = 0;
  for (std::size_t y = 0; y < 240; ++y) {
    for (std::size_t x = 0; x < 320; ++x) {
      differing += picture->plane0[y * picture->linesize0 + x] != expected[y * 320 + x];
    }
  }
  EXPECT_EQ(differing, 0u) << "luma differs from ffmpeg's";
#endif
}

// Real FFmpeg (Debian's libavcodec) as OBS would have it loaded, with fixtures made by the
// ffmpeg tool and the tool's own decoding as the expected picture.
class RealFfmpeg : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "OBS's FFmpeg libraries are not present in the Windows test environment";
#else
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg tool";
    dir_ = fs::temp_directory_path() / ("kq_obs_ffmpeg_" + std::to_string(current_process_id()) + "_" + GetParam());
    fs::create_directories(dir_);
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_P(RealFfmpeg, FixtureSentOverLoopbackReachesTheSourceAsTheToolDecodesIt) {
  const std::string codec = GetParam();
  const std::string encoder = codec == "hevc" ? "libx265 -x265-params log-level=none" : "libx264";
  const fs::path stream = dir_ / "frame.bin";
  const fs::path oracle = dir_ / "frame.yuv";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                           "-frames:v 1 -pix_fmt yuv420p -c:v " + encoder + " -f " + codec + " '" +
                           stream.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string decode = "ffmpeg -hide_banner -loglevel error -y -f " + codec + " -i '" + stream.string() +
                             "' -f rawvideo -pix_fmt yuv420p '" + oracle.string() + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
  const auto access_unit = read(stream);
  const auto expected = read(oracle);
  ASSERT_EQ(expected.size(), 320u * 240 * 3 / 2);

  test::use_fake_obs();
  auto hub = std::make_shared<HubState>();
  auto queue = std::make_shared<FrameQueue>(8);
  obs::Source source{"v", {}, {}, {}};
  hub->video_sources.insert(1, {"", &source, true});
  std::uint16_t port = 0;
  std::atomic<bool> bound{false};
  ASSERT_TRUE(hub->threads.start([&, hub, queue] {
    tcp_video_listener(hub, queue, 0, [&](std::uint16_t p) { port = p; bound = true; });
  }));
  WorkerOptions options;
  options.report = [](const StatusSnapshot&) {};
  ASSERT_TRUE(hub->threads.start([hub, queue, options] { decode_worker(hub, queue, options); }));
  while (!bound) std::this_thread::sleep_for(5ms);
  ASSERT_NE(port, 0);
  auto tcp = TcpStream::connect(*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), 2000ms);
  ASSERT_TRUE(tcp);
  TcpByteStream bytes(*tcp);
  // The same key frame again and again, until a decoder that holds pictures back gives one.
  std::vector<std::uint8_t> plane0, plane1;
  obs::SourceFrame2 got{};
  for (std::uint32_t n = 0; n < 40 && plane0.empty(); ++n) {
    ASSERT_TRUE(write_tcp_video_frame(bytes, n, 1000 * n, 320, 240, codec == "hevc" ? 0 : 1, kFrameKey, access_unit));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    for (std::size_t i = 0; i < source.frames.size(); ++i) {
      if (!source.null_frames[i] && source.frames[i].format == obs::VIDEO_FORMAT_NV12) {
        got = source.frames[i];
        plane0 = source.plane0[i];
        plane1 = source.plane1[i];
        break;
      }
    }
  }
  hub->shutdown = true;
  hub->threads.join_all();
  ASSERT_FALSE(plane0.empty()) << "no picture decoded";
  EXPECT_EQ(got.width, 320u);
  EXPECT_EQ(got.height, 240u);
  EXPECT_EQ(got.linesize[0], 320u);
  EXPECT_EQ(got.linesize[1], 320u);
  EXPECT_EQ(got.range, obs::VIDEO_RANGE_PARTIAL);
  EXPECT_EQ(got.trc, obs::VIDEO_TRC_DEFAULT);
  ASSERT_EQ(plane0.size(), 320u * 240);
  EXPECT_TRUE(std::equal(plane0.begin(), plane0.end(), expected.begin())) << "luma differs from ffmpeg's";
  ASSERT_EQ(plane1.size(), 320u * 120);
  const std::size_t u = 320 * 240, v = u + 160 * 120;
  std::size_t mismatches = 0;
  for (std::size_t r = 0; r < 120; ++r) {
    for (std::size_t x = 0; x < 160; ++x) {
      mismatches += plane1[r * 320 + 2 * x] != expected[u + r * 160 + x];
      mismatches += plane1[r * 320 + 2 * x + 1] != expected[v + r * 160 + x];
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(hub->current_peer.get(), "127.0.0.1");
}

// A live source cannot wait: every access unit gives its picture in the call that carries it
// (a decoder with frame threads answers the first packets with nothing).
TEST_P(RealFfmpeg, EveryAccessUnitGivesItsPictureAtOnce) {
  const std::string codec = GetParam();
  // Made as the sender makes its stream: zero-latency tuning, no pictures reordered.
  const std::string encoder =
      (codec == "hevc" ? "libx265 -x265-params log-level=none" : "libx264") + std::string(" -tune zerolatency");
  const fs::path stream = dir_ / "key.bin";
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
                           "-frames:v 1 -pix_fmt yuv420p -c:v " + encoder + " -f " + codec + " '" +
                           stream.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const auto access_unit = read(stream);
  auto opened = open_ffmpeg_decoder(codec == "hevc" ? 0 : 1);
  ASSERT_TRUE(opened) << opened.error_text();
  for (int n = 0; n < 4; ++n) {
    const auto picture = (*opened)->decode(access_unit);
    ASSERT_TRUE(picture) << "no picture for access unit " << n;
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(picture->height, 360u);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealFfmpeg, ::testing::Values("h264", "hevc"));

}  // namespace
}  // namespace kq
