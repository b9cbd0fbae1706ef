// Repeat pictures of a still H.264 or AV1 stream. The makers alone with hand-made headers (what
// they refuse, bad input); on Linux the encoder end to end with FFmpeg's own decoder as the
// judge: the stream with repeats decodes without a fault, every repeat shows the picture before
// it, and every picture of the library decodes to the same bytes as in the library's own stream
// (the same encoder with the repeats left out).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encode/av1_repeat_pictures.h"
#include "encode/h264_repeat_pictures.h"

#include "nal_test_bits.h"
#include "video_repeat_test_support.h"

namespace kq {
namespace {

using Bits = testing_support::NalBits;

struct StreamShape {
  const char* name;
  bool accepted;
  bool cabac = false;
  std::uint32_t refs = 1;
  std::uint32_t poc_type = 2;
  bool frame_mbs_only = true;
  std::uint32_t slice_groups = 1;
  bool weighted_pred = false;
  std::uint32_t width_mbs = 4;
  std::uint32_t height_mbs = 3;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t pps_id = 0;
};

// SPS (High profile, 64 x 48 unless told), PPS and the start of an IDR slice.
std::vector<std::uint8_t> idr_access_unit(const StreamShape& s) {
  Bits sps;
  sps.u(8, 100).u(8, 0).u(8, 40).ue(0);  // profile, constraints, level, id
  sps.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);  // 4:2:0, 8 bits, no bypass, no scaling matrix
  sps.ue(s.log2_max_frame_num - 4).ue(s.poc_type);
  if (s.poc_type == 0) sps.ue(2);
  sps.ue(s.refs).u(1, 0).ue(s.width_mbs - 1).ue(s.height_mbs - 1).u(1, s.frame_mbs_only);
  if (!s.frame_mbs_only) sps.u(1, 0);
  sps.u(1, 1).u(1, 0).u(1, 0);  // direct 8x8, no cropping, no VUI
  Bits pps;
  pps.ue(s.pps_id).ue(0).u(1, s.cabac).u(1, 0).ue(s.slice_groups - 1);
  if (s.slice_groups > 1) pps.ue(0).ue(4).ue(4);  // interleaved map
  pps.ue(0).ue(0).u(1, s.weighted_pred).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
  Bits idr;
  idr.ue(0).ue(7).ue(s.pps_id).u(static_cast<int>(s.log2_max_frame_num), 0).ue(0);
  if (s.poc_type == 0) idr.u(6, 0);
  idr.u(2, 0).se(0).ue(1).u(16, 0xA5A5);  // marking, qp delta, no deblocking, some data
  std::vector<std::uint8_t> unit = sps.nal(0x67);
  for (const auto& nal : {pps.nal(0x68), idr.nal(0x65)}) unit.insert(unit.end(), nal.begin(), nal.end());
  return unit;
}

TEST(H264RepeatPictures, AcceptsOnlyStreamsItCanRepeat) {
  const StreamShape shapes[] = {
      {"CAVLC, one reference, order from frame_num", true},
      {"weighted prediction", true, false, 1, 2, true, 1, true},
      {"CABAC", false, true},
      {"two reference frames", false, false, 2},
      {"picture order count lsb", false, false, 1, 0},
      {"field coding", false, false, 1, 2, false},
      {"slice groups", false, false, 1, 2, true, 2},
  };
  for (const StreamShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    H264RepeatPictures maker;
    EXPECT_FALSE(maker.ready());
    EXPECT_FALSE(maker.repeat());
    std::vector<std::uint8_t> unit = idr_access_unit(shape);
    const std::vector<std::uint8_t> original = unit;
    ASSERT_TRUE(maker.take(unit)) << "the unit reads";
    EXPECT_EQ(unit, original) << "an IDR unit goes out as it came";
    EXPECT_EQ(maker.ready(), shape.accepted) << maker.why_not();
    auto repeat = maker.repeat();
    EXPECT_EQ(repeat.ok(), shape.accepted);
    if (repeat) {
      // One P slice NAL unit of a reference picture.
      ASSERT_GT(repeat->size(), 5u);
      EXPECT_EQ(std::vector<std::uint8_t>(repeat->begin(), repeat->begin() + 4),
                (std::vector<std::uint8_t>{0, 0, 0, 1}));
      EXPECT_EQ((*repeat)[4] & 0x1F, 1);
      EXPECT_NE((*repeat)[4] & 0x60, 0);
    }
  }
}

// Payload bits of one NAL unit (start code and header byte dropped, emulation prevention
// undone), read as the H.264 syntax does; a byte pattern that may not appear in a NAL unit
// fails the test.
class NalReader {
 public:
  explicit NalReader(const std::vector<std::uint8_t>& unit) {
    int zeros = 0;
    for (size_t i = 5; i < unit.size(); ++i) {
      if (zeros >= 2) {
        EXPECT_GE(unit[i], 3) << "start code or zero run at byte " << i;
      }
      if (zeros >= 2 && unit[i] == 3) {
        zeros = 0;
        if (i + 1 < unit.size()) {
          EXPECT_LE(unit[i + 1], 3) << "needless prevention byte at " << i;
        }
        continue;
      }
      payload_.push_back(unit[i]);
      zeros = unit[i] == 0 ? zeros + 1 : 0;
    }
    EXPECT_NE(unit.back(), 0) << "the unit ends in a zero byte";
  }
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      v = v << 1 | (pos_ / 8 < payload_.size() ? (payload_[pos_ / 8] >> (7 - pos_ % 8)) & 1 : 0);
    }
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
  // What is left is the stop bit and zero bits to the end.
  bool at_trailing_bits() {
    if (u(1) != 1) return false;
    while (pos_ < payload_.size() * 8) {
      if (u(1) != 0) return false;
    }
    return pos_ % 8 == 0;
  }

 private:
  std::vector<std::uint8_t> payload_;
  size_t pos_ = 0;
};

TEST(H264RepeatPictures, RepeatsAndRewrittenSlicesKeepEmulationPrevention) {
  // A 65535-macroblock picture has a skip run with long runs of zero bits; a 16-bit frame
  // number rewritten to 0 makes 0x000002 in the header below.
  struct Case {
    std::uint32_t width_mbs, height_mbs, log2_max_frame_num, pps_id;
  };
  for (const Case c : {Case{120, 68, 4, 0}, Case{255, 257, 16, 0}, Case{1, 1, 16, 1}}) {
    SCOPED_TRACE(std::to_string(c.width_mbs) + "x" + std::to_string(c.height_mbs));
    StreamShape shape{"size", true};
    shape.width_mbs = c.width_mbs;
    shape.height_mbs = c.height_mbs;
    shape.log2_max_frame_num = c.log2_max_frame_num;
    shape.pps_id = c.pps_id;
    H264RepeatPictures maker;
    std::vector<std::uint8_t> unit = idr_access_unit(shape);
    ASSERT_TRUE(maker.take(unit));
    const std::uint32_t max_frame_num = 1u << c.log2_max_frame_num;
    for (std::uint32_t expected = 1; expected <= 2; ++expected) {
      auto repeat = maker.repeat();
      ASSERT_TRUE(repeat) << repeat.error_text();
      NalReader r(*repeat);
      EXPECT_EQ(r.ue(), 0u);  // first_mb_in_slice
      EXPECT_EQ(r.ue() % 5, 0u);  // P
      EXPECT_EQ(r.ue(), c.pps_id);
      EXPECT_EQ(r.u(static_cast<int>(c.log2_max_frame_num)), expected);
      EXPECT_EQ(r.u(1), 1u);   // one reference, given here
      EXPECT_EQ(r.ue(), 0u);
      EXPECT_EQ(r.u(2), 0u);   // no list change, sliding window
      EXPECT_EQ(r.ue(), 0u);   // qp delta 0
      EXPECT_EQ(r.ue(), 1u);   // no deblocking
      EXPECT_EQ(r.ue(), c.width_mbs * c.height_mbs);
      EXPECT_TRUE(r.at_trailing_bits());
    }
    // The encoder's next picture, numbered as if no repeat had been inserted: its frame number
    // moves on by two. Numbered max - 2, it becomes 0; a QP delta of -8 follows it.
    Bits p;
    p.ue(0).ue(5).ue(c.pps_id).u(static_cast<int>(c.log2_max_frame_num), max_frame_num - 2);
    p.u(1, 0).u(1, 0).u(1, 0).se(-8).ue(1).ue(0).u(24, 0x000001);
    std::vector<std::uint8_t> slice = p.nal(0x41);
    ASSERT_TRUE(maker.take(slice));
    NalReader r(slice);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 5u);
    EXPECT_EQ(r.ue(), c.pps_id);
    EXPECT_EQ(r.u(static_cast<int>(c.log2_max_frame_num)), 0u);
    EXPECT_EQ(r.u(3), 0u);
    EXPECT_EQ(r.ue(), 16u);
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.u(24), 0x000001u) << "the rest of the slice is untouched";
    EXPECT_TRUE(r.at_trailing_bits());
    // The next repeat follows it.
    auto repeat = maker.repeat();
    ASSERT_TRUE(repeat);
    NalReader after(*repeat);
    after.ue();
    after.ue();
    after.ue();
    EXPECT_EQ(after.u(static_cast<int>(c.log2_max_frame_num)), 1u);
  }
}

TEST(H264RepeatPictures, TruncatedOrGarbageUnitsAreErrorsNotCrashes) {
  const std::vector<std::uint8_t> good = idr_access_unit({"base", true});
  // Cut inside the SPS (its NAL unit is the first 14 bytes or so): always an error.
  for (size_t cut = 5; cut < 8; ++cut) {
    H264RepeatPictures maker;
    std::vector<std::uint8_t> unit(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(maker.take(unit)) << "cut at " << cut;
    EXPECT_FALSE(maker.ready());
  }
  // Every other cut: an error or a unit read, never a crash.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    H264RepeatPictures maker;
    std::vector<std::uint8_t> unit(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)maker.take(unit);
  }
  // Random bytes with start codes and NAL headers of every type in them.
  H264RepeatPictures maker;
  testing_support::feed_random_units(maker, 23, 2000, 64, [](std::vector<std::uint8_t>& unit, std::mt19937& random) {
    unit[3] = static_cast<std::uint8_t>(random() % 2 ? 0x67 : 0x41 + random() % 8);
  });
  testing_support::expect_refused_until_idr(maker, good, {0, 0, 0, 1, 0x41, 0x00, 0x00, 0x00});
}

// AV1 OBUs made by hand: a sequence header of 1920 x 1080 with 7-bit order hints and screen
// content tools chosen per frame, and frame headers up to their refreshed slots.
class Av1Bits {
 public:
  Av1Bits& put(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((v >> i) & 1u) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80 >> used_));
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  // The OBU with its size field, payload ended by the trailing bits.
  std::vector<std::uint8_t> obu(std::uint8_t type) {
    put(1, 1);
    while (used_ != 0) put(1, 0);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type << 3 | 0x02),
                                  static_cast<std::uint8_t>(bytes_.size())};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

std::vector<std::uint8_t> av1_sequence_header(bool reduced_still_picture = false) {
  Av1Bits b;
  b.put(3, 0).put(1, reduced_still_picture).put(1, reduced_still_picture);
  if (reduced_still_picture) {
    b.put(5, 8);
  } else {
    b.put(1, 0).put(1, 0).put(5, 0).put(12, 0).put(5, 8).put(1, 0);  // one operating point
  }
  b.put(4, 10).put(4, 10).put(11, 1919).put(11, 1079);
  if (!reduced_still_picture) b.put(1, 0);  // frame_id_numbers_present_flag
  b.put(3, 0);
  if (!reduced_still_picture) b.put(4, 0).put(1, 1).put(2, 0).put(1, 1).put(1, 1).put(3, 6);
  return b.obu(1);
}

// A shown key frame, or an inter frame (shown or hidden) refreshing `refresh`.
std::vector<std::uint8_t> av1_frame_header(bool key, bool shown, std::uint32_t refresh) {
  Av1Bits b;
  b.put(1, 0).put(2, key ? 0 : 1).put(1, shown);
  if (!shown) b.put(1, 1);                   // showable_frame
  if (!(key && shown)) b.put(1, 0);          // error_resilient_mode
  b.put(1, 0).put(1, 0).put(1, 0).put(7, 5);  // cdf update, screen tools, size override, order hint
  if (!key) b.put(3, 7).put(8, refresh);     // primary_ref_frame none
  return b.obu(3);
}

TEST(Av1RepeatPictures, ShowsTheSlotOfTheLastShownFrameAndRefusesWhatItCannot) {
  const std::vector<std::uint8_t> delimiter{0x12, 0x00};
  const auto unit = [&](std::vector<std::vector<std::uint8_t>> obus) {
    std::vector<std::uint8_t> out = delimiter;
    for (const auto& obu : obus) out.insert(out.end(), obu.begin(), obu.end());
    return out;
  };
  Av1RepeatPictures maker;
  EXPECT_EQ(maker.why_not(), "no sequence header yet");
  ASSERT_TRUE(maker.take(unit({av1_sequence_header(), av1_frame_header(true, true, 0)})));
  EXPECT_EQ(maker.why_not(), "the last shown frame is a key frame");
  ASSERT_TRUE(maker.take(unit({av1_frame_header(false, true, 0x24)})));
  auto repeat = maker.repeat();
  ASSERT_TRUE(repeat) << repeat.error_text();
  EXPECT_EQ(*repeat, (std::vector<std::uint8_t>{0x12, 0x00, 0x1A, 0x01, 0xA8}));  // slot 2
  // The repeat itself read back: the same slot stays shown.
  ASSERT_TRUE(maker.take(*repeat));
  EXPECT_TRUE(maker.ready());
  ASSERT_TRUE(maker.take(unit({av1_frame_header(false, false, 0x04)})));
  EXPECT_EQ(maker.why_not(), "the last shown frame is in no reference slot");
  ASSERT_TRUE(maker.take(unit({av1_frame_header(false, true, 0x80)})));
  EXPECT_EQ(maker.repeat()->back(), 0xF8);  // slot 7
  ASSERT_TRUE(maker.take(unit({av1_frame_header(false, true, 0)})));
  EXPECT_FALSE(maker.repeat());

  // Bad units are errors that refuse repeats until a frame reads well; nothing is read past
  // the end of a unit.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {0x80, 0x00},                    // forbidden bit
      {0x30, 0x05, 0x00},              // size past the end
      {0x30},                          // no size
      {0x08},                          // sequence header without size field
      {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // leb128 too long
      {0x0A, 0x01, 0x00},              // truncated sequence header
      {0x1A, 0x01, 0x20},              // truncated frame header
  };
  for (const auto& garbage : bad) {
    Av1RepeatPictures fresh;
    ASSERT_TRUE(fresh.take(unit({av1_sequence_header(), av1_frame_header(false, true, 1)})));
    EXPECT_TRUE(fresh.ready());
    EXPECT_FALSE(fresh.take(garbage)) << static_cast<int>(garbage[0]);
    EXPECT_FALSE(fresh.ready());
    EXPECT_TRUE(fresh.take(unit({av1_frame_header(false, true, 1)})));
    EXPECT_TRUE(fresh.ready());
  }
  Av1RepeatPictures no_sequence;
  EXPECT_FALSE(no_sequence.take(unit({av1_frame_header(false, true, 1)})));
  Av1RepeatPictures still_picture;
  EXPECT_FALSE(still_picture.take(unit({av1_sequence_header(true), av1_frame_header(false, true, 1)})));
  EXPECT_EQ(still_picture.why_not(), "reduced still-picture header");
}

#ifndef _WIN32

using testing_support::decode_units;
using testing_support::Decoded;
using testing_support::encode_ticks;
using testing_support::textured_picture;
using testing_support::Tick;
using testing_support::ticks;

TEST(H264RepeatPicturesEncoder, StillPicturesAreRepeatedAndDecodeExactly) {
  if (!hw_encoder_available(kCodecH264)) GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
  // x264's slice threads share the constant rate's buffer row by row as they go, so on a busy
  // machine two runs of the same pictures differ a little (about one pair in twenty here, from
  // the first picture on; never with one thread): its pictures are held to a small mean
  // difference, its repeats still to the exact picture before them.
  testing_support::expect_still_pictures_repeated_exactly(kCodecH264, 32);
}

// SVT-AV1 holds a picture until it has the next: repeats go out while it still holds one, and
// its own units keep their order around them.
TEST(Av1RepeatPicturesEncoder, StillPicturesAreRepeatedAndDecodeExactly) {
  if (!hw_encoder_available(kCodecAv1) || avcodec_find_decoder_by_name("libdav1d") == nullptr) {
    GTEST_SKIP() << "no AV1 encoder or dav1d decoder in this FFmpeg";
  }
  constexpr int kW = 640, kH = 360;
  const std::vector<Tick> plan = ticks();
  const std::vector<EncodedUnit> with = encode_ticks(kW, kH, nullptr, kCodecAv1);
  ASSERT_EQ(with.size(), plan.size());

  const auto is_repeat = [](const EncodedUnit& unit) {
    return unit.bytes.size() == 5 && unit.bytes[0] == 0x12 && unit.bytes[2] == 0x1A;
  };
  std::vector<EncodedUnit> sent, library_units;
  std::vector<bool> repeated;
  int repeats = 0;
  for (size_t t = 0; t < plan.size(); ++t) {
    if (with[t].bytes.empty()) continue;  // still held by the library
    sent.push_back(with[t]);
    repeated.push_back(is_repeat(with[t]));
    if (repeated.back()) {
      EXPECT_FALSE(plan[t].changes) << "tick " << t;
      ++repeats;
    } else {
      library_units.push_back(with[t]);
    }
  }
  // Fewer than the still ticks: the library refines a still picture a few times first, and
  // gives the key frame asked at tick 53 itself, for that very picture (the instance opened
  // ahead for it is open: encode_ticks waits for it before each picture).
  EXPECT_GE(repeats, 40) << "most still ticks are repeats";
  EXPECT_TRUE(with[53].key_frame) << "the key frame asked during a still run";

  const Decoded decoded = decode_units(sent, kCodecAv1);
  const Decoded reference = decode_units(library_units, kCodecAv1);
  EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
  EXPECT_TRUE(reference.faults.empty()) << reference.faults.front();
  ASSERT_EQ(decoded.pictures.size(), sent.size());
  ASSERT_EQ(reference.pictures.size(), library_units.size());
  size_t next_library = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (repeated[i]) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(decoded.pictures[i] == decoded.pictures[i - 1]) << "repeat at unit " << i;
    } else {
      EXPECT_TRUE(decoded.pictures[i] == reference.pictures[next_library++]) << "library unit " << i;
    }
  }
}

// A receiver that joins while the screen is still (or lost a picture) waits for a key frame:
// a still AV1 screen, made of repeats, still gives one every second, and one asked for at once,
// for the asked picture, when the instance opened ahead for it is open (the test waits for it
// before each picture, and for each unit, as on a machine that keeps up), and otherwise leaves
// the library alone.
TEST(Av1RepeatPicturesEncoder, AStillScreenStillSendsAKeyFrameEverySecondOrSo) {
  if (!hw_encoder_available(kCodecAv1)) GTEST_SKIP() << "no AV1 encoder in this FFmpeg";
  unsetenv("KQ_REPEAT_PICTURES");
  auto encoder = testing_support::svt_av1_keeping_up({320, 180, 320, 180, 30, 4, kCodecAv1, false});
  ASSERT_TRUE(encoder) << encoder.error_text();
  // Four changing pictures, then six seconds of the same one; key frames asked at two ticks.
  constexpr size_t kTicks = 184;
  const std::set<size_t> asked{75, 131};
  std::vector<size_t> keys;
  std::vector<EncodedUnit> units;
  size_t repeats = 0;
  Picture picture;
  for (size_t t = 0; t < kTicks; ++t) {
    if (t < 4) picture = textured_picture(320, 180, static_cast<int>(t));
    ASSERT_TRUE(testing_support::av1_next_key_instance_open(**encoder)) << "tick " << t;
    auto unit = (*encoder)->encode(picture, 0, asked.count(t) != 0, false, 1.0f);
    ASSERT_TRUE(unit) << unit.error_text();
    if (unit->key_frame) keys.push_back(t);
    if (unit->bytes.size() == 5) ++repeats;
    units.push_back(std::move(*unit));
  }
  std::string listed;
  for (size_t k : keys) listed += std::to_string(k) + " ";
  for (size_t t : asked) {
    EXPECT_TRUE(std::count(keys.begin(), keys.end(), t) == 1)
        << "key frame asked at tick " << t << "; key frames at " << listed;
  }
  ASSERT_GE(keys.size(), 4u) << "key frames at " << listed;
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LE(keys[i] - keys[i - 1], 2u * 30 + 8) << "key frames at " << listed;
  }
  EXPECT_LE(kTicks - keys.back(), 2u * 30 + 8) << "key frames at " << listed;
  // Each key frame costs the library two pictures; the rest of the still screen is repeats.
  EXPECT_GE(repeats, kTicks - 4 - 8 - 2 * keys.size()) << "key frames at " << listed;
  if (avcodec_find_decoder_by_name("libdav1d") != nullptr) {
    // One picture for every unit. A call may answer with no unit while the library holds the
    // picture (a still screen's key frame from a new instance is not waited for: the receiver
    // already shows that picture), so there may be fewer units than calls.
    const Decoded decoded = decode_units(units, kCodecAv1);
    EXPECT_TRUE(decoded.faults.empty()) << decoded.faults.front();
    const auto answered = static_cast<size_t>(std::count_if(
        units.begin(), units.end(), [](const EncodedUnit& unit) { return !unit.bytes.empty(); }));
    EXPECT_EQ(decoded.pictures.size(), answered);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace kq
