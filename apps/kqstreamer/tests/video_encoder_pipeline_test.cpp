// The encoder joined to the picture pipeline on Linux: the real X11 capture of a private Xvfb
// screen and the real encoder make the frames the media sender receives, and FFmpeg reads the
// stream of those frames back: every tick a decodable H.264 access unit of the screen's size,
// key frames where the stream starts and where one was requested.
#if defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "xvfb_test_support.h"
#include "capture/gpu_device.h"
#include "session/pacing.h"
#include "session/video_pipeline.h"
#include "session/video_platform.h"

namespace kq {
namespace {


class StreamHost : public PipelineHost {
 public:
  PipelineSettings base;
  int ticks = 0;
  std::vector<EncodedFrame> frames;
  std::vector<std::string> errors;
  bool stop_requested() override { return ticks >= 12; }
  PipelineSettings settings() override { return base; }
  void refresh_media_targets() override { ++ticks; }
  bool privacy() override { return false; }
  bool take_keyframe_request() override { return ticks == 7; }
  bool queue_has_room() override { return true; }
  bool send_frame(EncodedFrame frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
  std::uint64_t take_sent_bytes() override { return 0; }
  void publish_stats(const PipelineStats&) override {}
  void report_error(const std::string& text) override { errors.push_back(text); }
  void log(const std::string&) override {}
};

TEST(VideoEncoderPipeline, SessionFramesAreARealDecodableStream) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  testing_support::PrivateXvfb xvfb("640x360x24", {"-terminate"});
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto device = create_gpu_device();
  ASSERT_TRUE(device) << device.error_text();
  auto platform = make_video_platform(*device);

  StreamHost host;
  host.base.codec = kCodecH264;
  host.base.fps = 60;
  host.base.bitrate_mbps = 10;
  VideoPipeline pipeline(host, *platform, system_pacing_clock());
  const Status ran = pipeline.run();
  ASSERT_TRUE(ran.ok()) << ran.error_text();
  EXPECT_TRUE(host.errors.empty()) << host.errors.front();

  ASSERT_EQ(host.frames.size(), 12u);
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < host.frames.size(); ++i) {
    const EncodedFrame& f = host.frames[i];
    EXPECT_EQ(f.frame_no, i + 1);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 360);
    EXPECT_EQ(f.codec, kCodecH264);
    // The first frame and the requested one (seventh tick) are key frames, no other.
    EXPECT_EQ((f.flags & kFrameKey) != 0, i == 0 || i == 6) << "frame " << i;
    stream.insert(stream.end(), f.payload.begin(), f.payload.end());
  }
  namespace fs = std::filesystem;
  const fs::path file =
      fs::temp_directory_path() / ("kq-session-" + std::to_string(getpid()) + ".h264");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const std::string command = "ffprobe -v error -f h264 -i " + file.string() +
                              " -show_entries frame=key_frame,width,height -of csv=p=0";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1024];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  fs::remove(file);
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> frames;
  while (std::getline(lines, line)) {
    if (!line.empty()) frames.push_back(line.substr(0, line.find(",", line.find(",", 2) + 1)));
  }
  ASSERT_EQ(frames.size(), 12u) << out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], (i == 0 || i == 6) ? "1,640,360" : "0,640,360") << "frame " << i;
  }
}

}  // namespace
}  // namespace kq

#endif  // __linux__
