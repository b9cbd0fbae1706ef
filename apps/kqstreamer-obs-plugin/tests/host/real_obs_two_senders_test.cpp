// Two senders in network namespaces of their own stream to the plug-in inside the real libobs
// (real_obs_watch.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "real_obs_watch.h"

namespace {

using kq::test::Colour;
using kq::test::Picture;
using kq::test::colour_of;

using TwoSenders = kq::test::RealObsWatch;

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
