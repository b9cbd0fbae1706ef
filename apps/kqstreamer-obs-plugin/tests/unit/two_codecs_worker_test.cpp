// Real streams of two senders through one decode worker, as when two gaming PCs on different
// codecs stream to one OBS: streams made by the ffmpeg tool (SVT-AV1, x265, x264), decoded by
// the process's FFmpeg, every picture checked against the tool's own decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decode/decode_worker.h"
#include "fake_obs_api.h"
#include "hub/hub.h"
#include "kq/proto/media.h"
#include "receive/data_files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifndef _WIN32
// The ffmpeg tool and OBS's FFmpeg libraries are at hand on the Linux build only.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct AccessUnit {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// The temporal units of an IVF file; a key frame is one whose first frame header says
// frame_type KEY_FRAME (the header's first bits: show_existing_frame, then frame_type).
std::vector<AccessUnit> ivf_units(const std::vector<std::uint8_t>& file) {
  std::vector<AccessUnit> units;
  for (std::size_t at = 32; at + 12 <= file.size();) {
    const std::size_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | std::size_t{file[at + 3]} << 24;
    at += 12;
    if (size > file.size() - at) break;
    AccessUnit unit{{file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size)}};
    at += size;
    const std::vector<std::uint8_t>& b = unit.bytes;
    for (std::size_t i = 0; i < b.size();) {
      const int type = (b[i] >> 3) & 15;
      std::size_t j = i + ((b[i] & 4) != 0 ? 2 : 1);
      std::size_t obu_size = 0;
      for (int shift = 0; j < b.size(); shift += 7) {
        const std::uint8_t byte = b[j++];
        obu_size |= std::size_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      if ((type == 3 || type == 6) && j < b.size()) {  // frame header, frame
        unit.key = (b[j] & 0x80) == 0 && ((b[j] >> 5) & 3) == 0;
        break;
      }
      i = j + obu_size;
    }
    units.push_back(std::move(unit));
  }
  return units;
}

// The access units of an Annex B file with a delimiter before each; a key frame holds an IDR
// (H.264) or IRAP (HEVC) slice.
std::vector<AccessUnit> annex_b_units(const std::vector<std::uint8_t>& file, bool hevc) {
  const std::vector<std::uint8_t> delimiter = hevc ? std::vector<std::uint8_t>{0, 0, 0, 1, 0x46, 0x01}
                                                   : std::vector<std::uint8_t>{0, 0, 0, 1, 0x09};
  std::vector<std::size_t> starts;
  for (auto it = file.begin(); (it = std::search(it, file.end(), delimiter.begin(), delimiter.end())) != file.end(); ++it) {
    starts.push_back(static_cast<std::size_t>(it - file.begin()));
  }
  starts.push_back(file.size());
  std::vector<AccessUnit> units;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    AccessUnit unit{{file.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                     file.begin() + static_cast<std::ptrdiff_t>(starts[k + 1])}};
    const std::vector<std::uint8_t>& b = unit.bytes;
    for (std::size_t i = 0; i + 3 < b.size(); ++i) {
      if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
      const int type = hevc ? (b[i + 3] >> 1) & 63 : b[i + 3] & 31;
      unit.key |= hevc ? (type >= 16 && type <= 23) : type == 5;
    }
    units.push_back(std::move(unit));
  }
  return units;
}

// One sender's stream: its access units and, for each, the picture the ffmpeg tool decodes
// from the whole stream (yuv420p).
struct Stream {
  std::uint8_t codec = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<AccessUnit> units;
  std::vector<std::vector<std::uint8_t>> pictures;
};

// Twelve pictures of a moving test picture, a key frame every sixth, made as the sender makes
// its stream (no pictures reordered).
std::optional<Stream> make_stream(const fs::path& dir, std::uint8_t codec, std::uint16_t width, std::uint16_t height) {
  const char* const format = codec == kCodecAv1 ? "ivf" : codec == kCodecHevc ? "hevc" : "h264";
  const char* const encoder =
      codec == kCodecAv1    ? "libsvtav1 -svtav1-params pred-struct=1"
      : codec == kCodecHevc ? "libx265 -tune zerolatency -x265-params log-level=none:aud=1"
                            : "libx264 -tune zerolatency -x264-params aud=1";
  const fs::path stream = dir / (std::string("stream.") + format);
  const fs::path oracle = dir / (std::string(format) + ".yuv");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                           ":rate=30 -frames:v 12 -pix_fmt yuv420p -g 6 -c:v " + encoder + " -f " + format + " '" +
                           stream.string() + "' 2>/dev/null";
  const std::string decode = std::string("ffmpeg -hide_banner -loglevel error -y -f ") + format + " -i '" +
                             stream.string() + "' -f rawvideo -pix_fmt yuv420p '" + oracle.string() + "'";
  if (std::system(make.c_str()) != 0 || std::system(decode.c_str()) != 0) return std::nullopt;
  Stream s{codec, width, height};
  const std::vector<std::uint8_t> file = read_file(stream);
  s.units = codec == kCodecAv1 ? ivf_units(file) : annex_b_units(file, codec == kCodecHevc);
  const std::vector<std::uint8_t> yuv = read_file(oracle);
  const std::size_t picture = std::size_t{width} * height * 3 / 2;
  for (std::size_t at = 0; at + picture <= yuv.size(); at += picture) {
    s.pictures.emplace_back(yuv.begin() + static_cast<std::ptrdiff_t>(at),
                            yuv.begin() + static_cast<std::ptrdiff_t>(at + picture));
  }
  return s;
}

// A decoder of the process's own, counted by the test.
class CountedDecoder final : public FrameDecoder {
 public:
  CountedDecoder(std::unique_ptr<FrameDecoder> decoder, std::atomic<int>& flushed)
      : decoder_(std::move(decoder)), flushed_(flushed) {}
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t timestamp_us) override {
    return decoder_->decode(payload, timestamp_us);
  }
  bool marks_p010() const override { return decoder_->marks_p010(); }
  bool failed() const override { return decoder_->failed(); }
  bool lost_frame() const override { return decoder_->lost_frame(); }
  bool flush() override {
    const bool flushed = decoder_->flush();
    if (flushed) ++flushed_;
    return flushed;
  }

 private:
  std::unique_ptr<FrameDecoder> decoder_;
  std::atomic<int>& flushed_;
};

// The NV12 pictures a fake source received, each as yuv420p.
std::vector<std::vector<std::uint8_t>> yuv_pictures_of(obs::Source& source) {
  std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < source.frames.size(); ++i) {
    const obs::SourceFrame2& f = source.frames[i];
    if (source.null_frames[i] || f.format != obs::VIDEO_FORMAT_NV12) continue;
    std::vector<std::uint8_t> yuv;
    for (std::uint32_t y = 0; y < f.height; ++y) {
      const auto row = source.plane0[i].begin() + static_cast<std::ptrdiff_t>(y * f.linesize[0]);
      yuv.insert(yuv.end(), row, row + f.width);
    }
    for (const int plane : {0, 1}) {
      for (std::uint32_t y = 0; y < (f.height + 1) / 2; ++y) {
        for (std::uint32_t x = 0; x < f.width / 2; ++x) yuv.push_back(source.plane1[i][y * f.linesize[1] + 2 * x + plane]);
      }
    }
    out.push_back(std::move(yuv));
  }
  return out;
}

#endif

// Two senders of different codecs stream at once, their frames interleaved as the one queue
// carries them, and each loses two frames (a full queue drops them; the frame numbers jump).
// Each sender's stream keeps the one decoder made for it, flushed once at its next key frame,
// and every frame it decodes gives the very picture the tool decodes; none is missing.
TEST(TwoCodecsWorker, EachSenderKeepsItsDecoderThroughLossesAndEveryPictureIsRight) {
#ifdef _WIN32
  GTEST_SKIP() << "OBS's FFmpeg libraries are not present in the Windows test environment";
#else
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libsvtav1") != 0) {
    GTEST_SKIP() << "no ffmpeg tool with the SVT-AV1 encoder";
  }
  struct Case {
    const char* what;
    std::uint8_t first_codec;
  };
  const Case cases[] = {{"AV1 and HEVC", kCodecAv1}, {"H.264 and HEVC", kCodecH264}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::temp_directory_path() / ("kq_two_codecs_" + std::to_string(current_process_id()));
    fs::create_directories(dir);
    std::optional<Stream> first = make_stream(dir, c.first_codec, 320, 240);
    std::optional<Stream> second = make_stream(dir, kCodecHevc, 256, 144);
    fs::remove_all(dir);
    ASSERT_TRUE(first && second) << "the ffmpeg tool made no stream";
    for (const Stream* s : {&*first, &*second}) {
      ASSERT_EQ(s->units.size(), 12u);
      ASSERT_EQ(s->pictures.size(), 12u);
      ASSERT_TRUE(s->units[0].key && s->units[6].key);
      for (std::size_t i = 1; i < 6; ++i) ASSERT_FALSE(s->units[i].key) << i;
    }

    test::use_fake_obs();
    auto hub = std::make_shared<HubState>();
    auto queue = std::make_shared<FrameQueue>(8);
    obs::Source shows_first{"first", {}, {}, {}}, shows_second{"second", {}, {}, {}};
    hub->video_sources.insert(1, {"10.0.0.1", &shows_first, true});
    hub->video_sources.insert(2, {"10.0.0.2", &shows_second, true});
    std::mutex made_mutex;
    std::vector<std::string> made;  // "codec WxH" of every decoder made
    std::atomic<int> flushed{0};
    WorkerOptions options;
    options.factory = [&](std::uint8_t codec, std::uint16_t width, std::uint16_t height, bool hdr) -> DecoderResult {
      {
        std::lock_guard<std::mutex> lock(made_mutex);
        made.push_back(std::to_string(codec) + " " + std::to_string(width) + "x" + std::to_string(height));
      }
      DecoderResult opened = create_decoder(codec, width, height, hdr);
      if (!opened) return opened;
      return std::unique_ptr<FrameDecoder>(std::make_unique<CountedDecoder>(std::move(opened).value(), flushed));
    };
    options.report = [](const StatusSnapshot&) {};
    ASSERT_TRUE(hub->threads.start([hub, queue, options] { decode_worker(hub, queue, options); }));

    // The first sender loses frames 3 and 4, the second frames 4 and 5 (numbered from 1).
    const std::vector<bool> first_sent = {true, true, false, false, true, true, true, true, true, true, true, true};
    const std::vector<bool> second_sent = {true, true, true, false, false, true, true, true, true, true, true, true};
    const auto offer = [&](const Stream& s, std::size_t i, const std::string& sender) {
      ReceivedFrame f;
      f.payload.assign(s.units[i].bytes.begin(), s.units[i].bytes.end());
      f.timestamp_us = 33333 * i;
      f.frame_no = static_cast<std::uint32_t>(i + 1);
      f.width = s.width;
      f.height = s.height;
      f.codec = s.codec;
      f.flags = s.units[i].key ? kFrameKey : 0;
      f.sender_ip = sender;
      f.place = SenderPlace::Chosen;
      ASSERT_TRUE(queue->try_push(std::move(f)));
      // Each frame is taken before the next is offered: nothing is lost but what the test leaves out.
      for (int n = 0; n < 2000 && queue->size() > 0; ++n) std::this_thread::sleep_for(5ms);
    };
    for (std::size_t i = 0; i < 12; ++i) {
      if (first_sent[i]) offer(*first, i, "10.0.0.1");
      if (second_sent[i]) offer(*second, i, "10.0.0.2");
    }
    std::this_thread::sleep_for(100ms);
    hub->shutdown = true;
    hub->threads.join_all();

    const std::string first_made = std::to_string(c.first_codec) + " 320x240";
    EXPECT_EQ(made, (std::vector<std::string>{first_made, "0 256x144"}));
    EXPECT_EQ(flushed.load(), 2);
    const auto expected = [](const Stream& s, std::vector<std::size_t> shown) {
      std::vector<std::vector<std::uint8_t>> out;
      for (std::size_t i : shown) out.push_back(s.pictures[i]);
      return out;
    };
    // Up to the loss, then from the next key frame (the seventh) on.
    const std::vector<std::vector<std::uint8_t>> first_pictures = yuv_pictures_of(shows_first);
    const std::vector<std::vector<std::uint8_t>> second_pictures = yuv_pictures_of(shows_second);
    EXPECT_EQ(first_pictures.size(), 8u);
    EXPECT_EQ(second_pictures.size(), 9u);
    EXPECT_TRUE(first_pictures == expected(*first, {0, 1, 6, 7, 8, 9, 10, 11})) << "the first sender's pictures differ";
    EXPECT_TRUE(second_pictures == expected(*second, {0, 1, 2, 6, 7, 8, 9, 10, 11}))
        << "the second sender's pictures differ";
    EXPECT_EQ(hub->keyframe_wishes.senders(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  }
#endif
}

// A hardware decoder that is missing (no NVIDIA driver library here) is tried once per process:
// FFmpeg's complaint about it shows on OBS's output once, not at every decoder made.
TEST(TwoCodecsWorker, AMissingHardwareDecoderIsProbedOncePerProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "OBS's FFmpeg libraries are not present in the Windows test environment";
#else
  const fs::path log = fs::temp_directory_path() / ("kq_probe_" + std::to_string(current_process_id()) + ".log");
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  std::FILE* capture = std::fopen(log.string().c_str(), "w");
  ASSERT_NE(capture, nullptr);
  ::dup2(::fileno(capture), 2);
  std::vector<std::string> names;
  for (int round = 0; round < 3; ++round) {
    for (const std::uint8_t codec : {kCodecHevc, kCodecH264, kCodecAv1}) {
      auto opened = open_ffmpeg_decoder(codec);
      names.push_back(opened ? (*opened)->decoder_name : opened.error_text());
    }
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(capture);
  std::ifstream in(log);
  std::map<std::string, int> complaints;  // by hardware decoder
  for (std::string line; std::getline(in, line);) {
    for (const char* hardware : {"hevc_cuvid", "h264_cuvid", "av1_cuvid"}) {
      if (line.find(std::string("[") + hardware + " @") != std::string::npos && line.find("Cannot load") != std::string::npos) {
        ++complaints[hardware];
      }
    }
  }
  fs::remove(log);
  if (names[0].ends_with("_cuvid")) GTEST_SKIP() << "a hardware decoder opens here: nothing is missing";
  EXPECT_EQ(names, (std::vector<std::string>{"hevc", "h264", "libdav1d", "hevc", "h264", "libdav1d", "hevc", "h264",
                                             "libdav1d"}));
  // None when an earlier test of this process already tried them.
  for (const auto& [hardware, count] : complaints) EXPECT_LE(count, 1) << hardware;
#endif
}

}  // namespace
}  // namespace kq
