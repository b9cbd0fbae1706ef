// An HDR HEVC picture from the sender application's media sender into the plug-in loaded by the
// fake OBS, inside a network namespace of its own. The key frame is made here by the ffmpeg tool
// (libx265, Main 10, PQ transfer, BT.2020), and the tool's own decoding is the expected picture.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "run_isolated.h"

namespace {

namespace fs = std::filesystem;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST(FakeObsHostHdr, HevcMain10PqFromTheMediaSenderArrivesAsP010) {
#ifndef KQ_WITH_MEDIA_SENDER
  GTEST_SKIP() << "the sender application's media sender is not part of this build";
#else
  if (output_of("ffmpeg -hide_banner -h encoder=libx265").find("yuv420p10le") == std::string::npos) {
    GTEST_SKIP() << "the ffmpeg tool has no 10-bit libx265 encoder";
  }
  const fs::path dir = fs::temp_directory_path() / ("kq_obs_hdr_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string stream = (dir / "frame.hevc").string();
  const std::string oracle = (dir / "frame.yuv").string();
  // 320 x 180: not a multiple of the coding block, so the decoder crops (conformance window).
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 1 "
      "-pix_fmt yuv420p10le -c:v libx265 -profile:v main10 "
      "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
      "-x265-params log-level=none:hdr10=1:max-cll=1000,400 -f hevc " + kq::test::shell_quote(stream);
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  // The fixture is what it claims to be, by ffprobe's reading.
  const std::string probe = output_of(
      "ffprobe -v error -select_streams v:0 -show_entries stream=profile,pix_fmt,color_transfer,color_primaries "
      "-of default=noprint_wrappers=1 " + kq::test::shell_quote(stream));
  EXPECT_NE(probe.find("profile=Main 10"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pix_fmt=yuv420p10le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=smpte2084"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt2020"), std::string::npos) << probe;
  const std::string decode = "ffmpeg -hide_banner -loglevel error -y -f hevc -i " + kq::test::shell_quote(stream) +
                             " -f rawvideo -pix_fmt yuv420p10le " + kq::test::shell_quote(oracle);
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;

  const auto result = kq::test::run_in_private_network(
      "KQ_HDR_STREAM=" + kq::test::shell_quote(stream) + " KQ_HDR_ORACLE=" + kq::test::shell_quote(oracle) +
      " KQ_HDR_WIDTH=320 KQ_HDR_HEIGHT=180 " + kq::test::shell_quote(KQ_FAKE_HOST_PATH) +
      " hdr_hevc_from_the_media_sender");
  fs::remove_all(dir);
  EXPECT_EQ(result.exit_code, 0) << result.output;
#endif
}

}  // namespace
