// Repeat pictures of a still HEVC stream. The maker alone with hand-made parameter sets (what it
// refuses, bad input); on Linux x265's own streams with repeats inserted, FFmpeg's HEVC decoder
// the judge: every repeat shows the picture before it and every picture of x265 decodes to the
// same bytes as in its stream without repeats; and the encoder end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encode/hevc_repeat_pictures.h"
#include "encode/nal_bits.h"
#include "nal_test_bits.h"
#include "video_repeat_test_support.h"

#ifndef _WIN32
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#endif

namespace kq {
namespace {

using HevcBits = testing_support::NalBits;

// The two header bytes of an HEVC NAL unit of this type (layer 0, temporal id 0).
std::vector<std::uint8_t> hevc_header(std::uint8_t type) {
  return {static_cast<std::uint8_t>(type << 1), 1};
}

struct HevcShape {
  const char* name;
  const char* refusal;  // empty: accepted
  bool temporal_mvp = false;
  bool long_term = false;
  std::uint32_t dpb = 3;
  bool scaling_lists = false;
  bool predicted_rps = false;
  bool tiles = false;
  bool dependent_slices = false;
  bool weighted = false;
  bool pps_extension = false;
  bool sao = true;
  bool wavefront = true;
  std::uint32_t profile = 1;  // Main
};

// SPS of 64 x 64 pictures in 16 x 16 coding tree blocks of 8 x 8 coding blocks, PPS, and an
// IDR slice whose data is a few made-up bytes.
std::vector<std::uint8_t> hevc_idr_access_unit(const HevcShape& s) {
  HevcBits sps;
  sps.u(4, 0).u(3, 0).u(1, 1);                 // VPS id, one sub-layer, nesting
  sps.u(8, s.profile).u(32, 0x60000000).u(48, 0).u(8, 90);  // profile, level 3
  sps.ue(0).ue(1).ue(64).ue(64).u(1, 0);       // id, 4:2:0, size, no window
  sps.ue(0).ue(0).ue(4);                       // 8 bits, 8-bit POC lsb
  sps.u(1, 1).ue(s.dpb - 1).ue(0).ue(0);       // buffering
  sps.ue(0).ue(1).ue(0).ue(2).ue(1).ue(1);     // 8 x 8 to 16 x 16 coding blocks, transforms
  sps.u(1, s.scaling_lists);
  if (s.scaling_lists) sps.u(1, 1).u(1, 1);    // data present: pred mode of the first list
  sps.u(1, 0).u(1, s.sao).u(1, 0);             // amp, SAO, PCM
  sps.ue(s.predicted_rps ? 2 : 1);
  sps.ue(1).ue(0).ue(0).u(1, 1);               // set 0: the picture before
  if (s.predicted_rps) sps.u(1, 1).u(1, 0).ue(0).u(1, 1).u(1, 1);
  sps.u(1, s.long_term);
  if (s.long_term) sps.ue(0);
  sps.u(1, s.temporal_mvp).u(1, 1).u(1, 0).u(1, 0);  // TMVP, strong intra smoothing, no VUI, no extension
  HevcBits pps;
  pps.ue(0).ue(0).u(1, s.dependent_slices).u(1, 0).u(3, 0).u(1, 0).u(1, 0);
  pps.ue(0).ue(0).se(0).u(1, 0).u(1, 0).u(1, 0).se(0).se(0).u(1, 0);
  pps.u(1, s.weighted).u(1, 0).u(1, 0).u(1, s.tiles).u(1, s.wavefront);
  if (s.tiles) pps.ue(1).ue(0).u(1, 1);  // two tile columns, uniform
  pps.u(1, 0).u(1, 0).u(1, 0).u(1, 0).ue(0).u(1, 0).u(1, s.pps_extension);
  if (s.pps_extension) pps.u(1, 1).u(7, 0).u(1, 0).u(1, 0).ue(0).u(1, 0).ue(0).ue(0);
  HevcBits idr;
  idr.u(1, 1).u(1, 0).ue(0);      // first slice, no_output_of_prior_pics, PPS 0
  idr.ue(2);                      // I
  if (s.sao) idr.u(1, 1).u(1, 1);
  idr.se(0);                      // qp delta
  if (s.wavefront) idr.ue(3).ue(7).u(24, 0x010203);  // four rows: three entry points
  std::vector<std::uint8_t> unit = sps.nal(hevc_header(33));
  for (const auto& nal : {pps.nal(hevc_header(34)), idr.nal(hevc_header(19), {0x5A, 0x00, 0x00, 0x01, 0xC3})}) {
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  return unit;
}

TEST(HevcRepeatPictures, AcceptsOnlyStreamsItCanRepeat) {
  HevcShape shapes[] = {
      {"one reference, no temporal motion-vector prediction", ""},
      {"no SAO, no wavefront", ""},
      {"temporal motion-vector prediction", "temporal motion-vector prediction"},
      {"long-term references", "long-term reference pictures"},
      {"one picture buffer", "no room for a reference picture"},
      {"scaling lists", "scaling lists"},
      {"predicted reference picture sets", "predicted reference picture sets"},
      {"tiles", "tiles"},
      {"dependent slice segments", "dependent slice segments"},
      {"weighted prediction", "weighted prediction"},
      {"range extension", "picture parameter set extensions"},
      {"screen content coding", "profile not served"},
  };
  shapes[1].sao = shapes[1].wavefront = false;
  shapes[2].temporal_mvp = true;
  shapes[3].long_term = true;
  shapes[4].dpb = 1;
  shapes[5].scaling_lists = true;
  shapes[6].predicted_rps = true;
  shapes[7].tiles = true;
  shapes[8].dependent_slices = true;
  shapes[9].weighted = true;
  shapes[10].pps_extension = true;
  shapes[11].profile = 9;
  for (const HevcShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    HevcRepeatPictures maker;
    EXPECT_FALSE(maker.ready());
    EXPECT_FALSE(maker.repeat());
    std::vector<std::uint8_t> unit = hevc_idr_access_unit(shape);
    const std::vector<std::uint8_t> original = unit;
    const Status taken = maker.take(unit);
    EXPECT_EQ(unit, original) << "an IDR unit goes out as it came";
    const bool accepted = std::string(shape.refusal).empty();
    EXPECT_EQ(taken.ok(), accepted);
    EXPECT_EQ(maker.ready(), accepted) << maker.why_not();
    if (!accepted) {
      EXPECT_EQ(maker.why_not(), shape.refusal);
      continue;
    }
    // Its own PPS (id 1: no wavefront, deblocking off), then a TRAIL_R slice of POC 1 that
    // keeps the IDR picture, used, and says one merge candidate.
    auto repeat = maker.repeat();
    ASSERT_TRUE(repeat) << repeat.error_text();
    HevcBits pps;
    pps.ue(1).ue(0).u(7, 0).ue(0).ue(0).se(0).u(3, 0).se(0).se(0).u(6, 0).u(1, 0).u(1, 1).u(1, 0);
    pps.u(1, 1).u(2, 0).ue(0).u(2, 0);
    std::vector<std::uint8_t> expected = pps.nal(hevc_header(34));
    HevcBits slice;
    slice.u(1, 1).ue(1).ue(1).u(8, 1).u(1, 0).u(1, 0).ue(1).ue(0).ue(0).u(1, 1);
    if (shape.sao) slice.u(2, 0);
    slice.u(1, 0).ue(4).se(0);
    const std::vector<std::uint8_t> head = slice.nal(hevc_header(1));
    expected.insert(expected.end(), head.begin(), head.end());
    ASSERT_GT(repeat->size(), expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(repeat->begin(), repeat->begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
  }
}

// Filler data NAL units (type 38, header 0x4C 0x01) go; every other unit stays byte for byte
// with its own start code, whether the filler comes first, between or last.
TEST(HevcFillerData, OnlyTheFillerUnitsAreTakenOut) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {"no filler", {0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x02, 1, 0xBB},
       {0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 1, 0x02, 1, 0xBB}},
      {"filler last", {0, 0, 0, 1, 0x02, 1, 0xBB, 0, 0, 0, 1, 0x4C, 1, 0xFF, 0xFF, 0x80},
       {0, 0, 0, 1, 0x02, 1, 0xBB}},
      {"filler between", {0, 0, 0, 1, 0x02, 1, 0xBB, 0, 0, 1, 0x4C, 1, 0xFF, 0x80, 0, 0, 1, 0x4E, 1, 0xCC},
       {0, 0, 0, 1, 0x02, 1, 0xBB, 0, 0, 1, 0x4E, 1, 0xCC}},
      {"filler first", {0, 0, 0, 1, 0x4C, 1, 0xFF, 0x80, 0, 0, 0, 1, 0x02, 1, 0xBB},
       {0, 0, 0, 1, 0x02, 1, 0xBB}},
      {"only filler", {0, 0, 1, 0x4C, 1, 0xFF, 0x80}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unit = c.in;
    drop_hevc_filler_data(unit);
    EXPECT_EQ(unit, c.out);
  }
}

TEST(HevcRepeatPictures, TruncatedOrGarbageUnitsAreErrorsNotCrashes) {
  const std::vector<std::uint8_t> good = hevc_idr_access_unit({"base", ""});
  // Every cut: an error or a unit read, never a crash; a cut inside the SPS is an error.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    HevcRepeatPictures maker;
    std::vector<std::uint8_t> unit(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    const Status taken = maker.take(unit);
    if (cut > 6 && cut < 12) {
      EXPECT_FALSE(taken) << "cut at " << cut;
    }
  }
  // Random bytes with start codes and NAL headers of every type in them.
  HevcRepeatPictures maker;
  testing_support::feed_random_units(maker, 29, 3000, 96, [](std::vector<std::uint8_t>& unit, std::mt19937& random) {
    const std::uint8_t types[] = {0, 1, 19, 20, 21, 33, 34, 39};
    unit[3] = static_cast<std::uint8_t>(types[random() % 8] << 1);
    unit[4] = 1;
  });
  testing_support::expect_refused_until_idr(maker, good, {0, 0, 0, 1, 0x02, 0x01, 0x80, 0x00, 0x00});
}

#ifndef _WIN32

struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// x265 through libavcodec, as the sender opens it (low delay, one reference, no temporal
// motion-vector prediction), with `params` added: one access unit per picture, IDR pictures
// where asked, nothing else.
std::vector<EncodedUnit> x265_units(int w, int h, int count, const std::vector<int>& idr_at,
                                    const std::string& params, bool ten_bits = false) {
  std::vector<EncodedUnit> units;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  std::unique_ptr<AVCodecContext, AvCodecContextFree> ctx(avcodec_alloc_context3(codec));
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = ten_bits ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 60};
  ctx->framerate = AVRational{60, 1};
  ctx->gop_size = 1000;
  ctx->max_b_frames = 0;
  ctx->bit_rate = 2'000'000;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", ten_bits ? "main10" : "main", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  const std::string all = "scenecut=0:open-gop=0:bframes=0:rc-lookahead=0:repeat-headers=1:keyint=1000:"
                          "min-keyint=1000:temporal-mvp=0:frame-threads=1:log-level=error:" + params;
  av_opt_set(ctx->priv_data, "x265-params", all.c_str(), 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    ADD_FAILURE() << "libx265 does not open with " << params;
    return units;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = w;
  frame->height = h;
  av_frame_get_buffer(frame, 0);
  const auto receive = [&] {
    while (avcodec_receive_packet(ctx.get(), packet) == 0) {
      units.push_back({std::vector<std::uint8_t>(packet->data, packet->data + packet->size),
                       (packet->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(packet);
    }
  };
  for (int n = 0; n < count; ++n) {
    av_frame_make_writable(frame);
    for (int plane = 0; plane < 3; ++plane) {
      const int pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
      for (int y = 0; y < ph; ++y) {
        for (int x = 0; x < pw; ++x) {
          const bool square = x >= (n * 3) % (pw - 8) && x < (n * 3) % (pw - 8) + 8 && y < ph / 2;
          const int value = square ? 235 : (x * (plane + 1) + y * 2 + n * 5) & 0xFF;
          std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
          if (ten_bits) {
            reinterpret_cast<std::uint16_t*>(row)[x] = static_cast<std::uint16_t>(value * 4 + (x & 3));
          } else {
            row[x] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
    frame->pts = n;
    frame->pict_type = std::find(idr_at.begin(), idr_at.end(), n) != idr_at.end() ? AV_PICTURE_TYPE_I
                                                                                 : AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(ctx.get(), frame);
    receive();
  }
  avcodec_send_frame(ctx.get(), nullptr);
  receive();
  av_packet_free(&packet);
  av_frame_free(&frame);
  return units;
}

// x265's stream with repeats inserted right after an IDR, a long run that carries the picture
// order count past its 8-bit wrap (repeats and x265's rewritten slices both cross it), one after
// the second IDR and at the end.
TEST(HevcRepeatPictures, X265StreamsWithRepeatsDecodeToTheSamePictures) {
  if (avcodec_find_encoder_by_name("libx265") == nullptr) GTEST_SKIP() << "no libx265 in this FFmpeg";
  struct Case {
    const char* name;
    const char* params;
    bool ten_bits = false;
  };
  // 200 x 120 pictures: coding tree blocks cut by both borders, quartered down to the minimum.
  const Case cases[] = {
      {"as the sender: 32 x 32 blocks, wavefront", "ctu=32:min-cu-size=32:wpp=1:rd=1"},
      {"64 x 64 blocks down to 8 x 8, SAO, wavefront", "ctu=64:min-cu-size=8:sao=1:wpp=1"},
      {"16 x 16 blocks down to 8 x 8, no wavefront or deblocking", "ctu=16:min-cu-size=8:wpp=0:deblock=0"},
      {"two slices a picture", "ctu=32:min-cu-size=16:slices=2:sao=1"},
      {"10 bits, as the HDR output", "ctu=32:min-cu-size=32:wpp=1:rd=1", true},
  };
  const std::map<int, int> repeats_after = {{0, 2}, {3, 1}, {60, 130}, {200, 1}, {299, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EncodedUnit> own = x265_units(200, 120, 300, {0, 200}, c.params, c.ten_bits);
    ASSERT_EQ(own.size(), 300u);
    HevcRepeatPictures maker;
    std::vector<EncodedUnit> with;
    std::vector<bool> repeated;
    for (size_t i = 0; i < own.size(); ++i) {
      EncodedUnit unit = own[i];
      const Status taken = maker.take(unit.bytes);
      ASSERT_TRUE(taken) << "unit " << i << ": " << taken.error_text();
      with.push_back(std::move(unit));
      repeated.push_back(false);
      const auto more = repeats_after.find(static_cast<int>(i));
      for (int k = 0; more != repeats_after.end() && k < more->second; ++k) {
        auto repeat = maker.repeat();
        ASSERT_TRUE(repeat) << "after unit " << i << ": " << repeat.error_text();
        EXPECT_LT(repeat->size(), 64u);
        with.push_back({std::move(*repeat), false});
        repeated.push_back(true);
      }
    }
    const testing_support::Decoded decoded = testing_support::decode_units(with, kCodecHevc);
    const testing_support::Decoded reference = testing_support::decode_units(own, kCodecHevc);
    EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
    EXPECT_TRUE(reference.faults.empty()) << reference.faults.front();
    ASSERT_EQ(decoded.pictures.size(), with.size());
    ASSERT_EQ(reference.pictures.size(), own.size());
    size_t next_own = 0;
    int wrong = 0;
    for (size_t i = 0; i < with.size() && wrong < 5; ++i) {
      const bool same = repeated[i] ? decoded.pictures[i] == decoded.pictures[i - 1]
                                    : decoded.pictures[i] == reference.pictures[next_own++];
      if (!same) {
        ++wrong;
        ADD_FAILURE() << (repeated[i] ? "repeat" : "x265 picture") << " at unit " << i;
      }
    }
  }
}

// What x265 itself can be asked for and a repeat cannot serve: refused from the parameter sets
// or from the first slice that shows it, and the stream goes out untouched.
TEST(HevcRepeatPictures, RefusesX265StreamsItCannotServe) {
  if (avcodec_find_encoder_by_name("libx265") == nullptr) GTEST_SKIP() << "no libx265 in this FFmpeg";
  struct Case {
    const char* params;
    const char* refusal;
  };
  const Case cases[] = {
      {"temporal-mvp=1", "temporal motion-vector prediction"},
      {"weightp=1", "weighted prediction"},
      {"ref=2:limit-refs=0", "the last access unit could not be read"},
      {"bframes=2:b-adapt=0:rc-lookahead=4", "the last access unit could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const std::vector<EncodedUnit> own = x265_units(128, 64, 8, {0}, c.params);
    ASSERT_FALSE(own.empty());
    HevcRepeatPictures maker;
    bool refused = false;
    for (const EncodedUnit& unit : own) {
      std::vector<std::uint8_t> bytes = unit.bytes;
      refused = !maker.take(bytes) || refused;
      EXPECT_EQ(bytes, unit.bytes);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(maker.ready());
    EXPECT_EQ(maker.why_not(), c.refusal);
  }
}

TEST(HevcRepeatPicturesEncoder, StillPicturesAreRepeatedAndDecodeExactly) {
  if (!hw_encoder_available(kCodecHevc)) GTEST_SKIP() << "no HEVC encoder in this FFmpeg";
  testing_support::expect_still_pictures_repeated_exactly(kCodecHevc, 64);
}

#endif  // _WIN32

}  // namespace
}  // namespace kq
