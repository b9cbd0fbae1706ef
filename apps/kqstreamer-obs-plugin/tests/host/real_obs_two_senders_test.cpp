// Senders in network namespaces of their own stream solid colours to the plug-in inside the real
// libobs (its own Xvfb and namespace); the host prints the centre of every picture OBS takes up
// for each video source. The streams are made here by the ffmpeg tool (libx264, a key frame
// every 10 frames) and sent as "KQT1" frames by a small script.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_isolated.h"

namespace {

namespace fs = std::filesystem;
using kq::test::shell_quote;

struct Picture {
  long long ms = 0;
  int format = 0;  // 2 NV12, 7 BGRA (the card)
  int y = 0, u = 0, v = 0;
};

enum class Colour { Red, Blue, Other };

Colour colour_of(const Picture& p) {
  if (p.v > 200 && p.u < 128) return Colour::Red;
  if (p.u > 200 && p.v < 128) return Colour::Blue;
  return Colour::Other;
}

class TwoSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264") != 0) {
      GTEST_SKIP() << "no ffmpeg tool with libx264";
    }
    dir_ = fs::temp_directory_path() / ("kq_obs_two_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A solid colour at 10 frames a second, a key frame every 10 frames, an access unit
  // delimiter before every access unit; named <colour>_<w>x<h>.h264 as the sender script reads it.
  std::string stream(const std::string& colour, const std::string& size, int frames) {
    const std::string path = (dir_ / (colour + "_" + size + ".h264")).string();
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=" + colour + ":size=" + size +
                             ":rate=10 -frames:v " + std::to_string(frames) +
                             " -pix_fmt yuv420p -c:v libx264 -g 10 -keyint_min 10 -sc_threshold 0 -bf 0 "
                             "-bsf:v h264_metadata=aud=insert -f h264 " + shell_quote(path);
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return path;
  }

  // Runs the host for `seconds` with the sources given while sender n (1, 2...) plays its steps
  // from 10.77.n.2; returns the pictures by source and the whole output.
  std::map<std::string, std::vector<Picture>> watch(int seconds, const std::vector<std::string>& sources,
                                                    const std::vector<std::string>& senders, std::string& output) {
    const std::string sender_script = (fs::path(KQ_HOST_TEST_DIR) / "kqt1_sender.py").string();
    std::string script =
        "exec 3>" + shell_quote((dir_ / "display").string()) + "; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & xpid=$!; "
        "for i in $(seq 100); do d=$(cat " + shell_quote((dir_ / "display").string()) +
        " 2>/dev/null); [ -n \"$d\" ] && break; sleep 0.1; done; pids=''; ";
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // The sender's namespace waits for its end of the link, then streams to the OBS side.
      const std::string ready = shell_quote((dir_ / ("ready" + n)).string());
      const std::string inner = "touch " + ready + "; while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up; "
                                "ip addr add 10.77." + n + ".2/24 dev eth0; ip link set eth0 up; exec python3 " +
                                shell_quote(sender_script) + " 10.77." + n + ".1 47924 10 " + senders[i];
      script += "unshare -n sh -c " + shell_quote(inner) + " >" + shell_quote((dir_ / ("sender" + n + ".log")).string()) +
                " 2>&1 & p=$!; pids=\"$pids $p\"; while [ ! -e " + ready + " ]; do sleep 0.02; done; ip link add kq" + n + " type veth peer name eth0 netns $p; "
                "ip addr add 10.77." + n + ".1/24 dev kq" + n + "; ip link set kq" + n + " up; ";
    }
    script += "DISPLAY=:$d " + shell_quote(KQ_REAL_HOST_PATH) + " --watch " + shell_quote(KQ_PLUGIN_PATH) + " " +
              std::to_string(seconds);
    for (const std::string& s : sources) script += " " + shell_quote(s);
    script += "; rc=$?; for p in $pids; do wait $p; s=$?; [ $rc -eq 0 ] && rc=$s; done; cat " + shell_quote((dir_ / "sender").string()) +
              "*.log; kill $xpid; exit $rc";
    const auto result = kq::test::run_in_private_network(script);
    output = result.output;
    no_video_ = result.exit_code == 77;
    if (!no_video_) {
      EXPECT_EQ(result.exit_code, 0) << output;
    }
    std::map<std::string, std::vector<Picture>> pictures;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, name;
      Picture p;
      unsigned width = 0, height = 0;
      if (words >> tag >> name >> p.ms >> p.format >> width >> height >> p.y >> p.u >> p.v && tag == "picture") {
        pictures[name].push_back(p);
      }
    }
    return pictures;
  }

  static std::vector<Colour> colours(const std::vector<Picture>& pictures) {
    std::vector<Colour> out;
    for (const Picture& p : pictures) {
      if (p.format == 2) out.push_back(colour_of(p));
    }
    return out;
  }

  fs::path dir_;
  bool no_video_ = false;  // OBS's video could not start here
};

TEST_F(TwoSenders, EachNamedSourceShowsItsOwnSenderAndTheAutomaticOneASingleSender) {
  const std::string red = stream("red", "320x180", 30);
  const std::string blue = stream("blue", "256x144", 30);
  std::string output;
  auto pictures = watch(9, {"red=10.77.1.2", "blue=10.77.2.2", "auto=", "absent=10.77.3.2"},
                        {"play:" + red + ":0:60", "play:" + blue + ":0:60"}, output);
  if (no_video_) GTEST_SKIP() << "OBS's video does not start here (no OpenGL)";
  for (const auto& [name, colour] : std::map<std::string, Colour>{{"red", Colour::Red}, {"blue", Colour::Blue}}) {
    const std::vector<Colour> shown = colours(pictures[name]);
    EXPECT_GE(shown.size(), 20u) << name << "\n" << output;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), colour), static_cast<long>(shown.size())) << name << "\n" << output;
  }
  const std::vector<Colour> automatic = colours(pictures["auto"]);
  ASSERT_GE(automatic.size(), 20u) << output;
  EXPECT_NE(automatic.front(), Colour::Other) << output;
  EXPECT_EQ(std::count(automatic.begin(), automatic.end(), automatic.front()), static_cast<long>(automatic.size()))
      << output;
  // A source naming a sender that is not sending shows the card, and nothing else.
  EXPECT_TRUE(colours(pictures["absent"]).empty()) << output;
  EXPECT_GE(pictures["absent"].size(), 3u) << output;
  for (const char* complaint : {"PPS", "Could not find ref", "non-existing", "error while decoding",
                                "decode_slice_header error", "no frame!"}) {
    EXPECT_EQ(output.find(complaint), std::string::npos) << complaint << "\n" << output;
  }
}

// A cut: frames lost, a pause, then frames that refer to lost ones, then a key frame of another
// colour. Nothing the decoder makes of the frames between the cut and the key frame may reach
// OBS: after the pause the sources show the new colour first.
TEST_F(TwoSenders, AfterACutNoPictureReachesObsBeforeTheKeyFrame) {
  const std::string red = stream("red", "320x180", 40);
  const std::string blue = stream("blue", "320x180", 20);
  std::string output;
  auto pictures = watch(9, {"named=10.77.1.2", "auto="},
                        {"play:" + red + ":0:20 skip:7 pause:3 play:" + red + ":27:3 play:" + blue + ":0:25"}, output);
  if (no_video_) GTEST_SKIP() << "OBS's video does not start here (no OpenGL)";
  for (const char* name : {"named", "auto"}) {
    std::vector<Picture> shown;
    for (const Picture& p : pictures[name]) {
      if (p.format == 2) shown.push_back(p);
    }
    ASSERT_GE(shown.size(), 20u) << name << "\n" << output;
    // The pause is the longest time without a picture.
    std::size_t after_pause = 1;
    for (std::size_t i = 1; i < shown.size(); ++i) {
      if (shown[i].ms - shown[i - 1].ms > shown[after_pause].ms - shown[after_pause - 1].ms) after_pause = i;
    }
    EXPECT_GE(shown[after_pause].ms - shown[after_pause - 1].ms, 2500) << name << "\n" << output;
    EXPECT_EQ(colour_of(shown[after_pause - 1]), Colour::Red) << name << "\n" << output;
    for (std::size_t i = after_pause; i < shown.size(); ++i) {
      EXPECT_EQ(colour_of(shown[i]), Colour::Blue) << name << " picture " << i << " at " << shown[i].ms << " ms\n"
                                                   << output;
    }
  }
}

}  // namespace
