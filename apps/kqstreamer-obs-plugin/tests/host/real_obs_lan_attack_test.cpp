// A sender streams to the plug-in inside the real libobs while a hostile host on the same LAN
// (lan_attacker.py, from addresses of its own inside the test's namespace) sends video that
// never becomes a picture. The sender's pictures in OBS are counted in timed windows with and
// without the attack within the same run; the source either names the sender or follows the
// automatic choice. Last, strangers on the LAN send video that does decode while the user's own
// paired sender comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "real_obs_watch.h"

namespace {

using kq::test::AttackerPlan;
using kq::test::AttackPhase;
using kq::test::Colour;
using kq::test::SenderPlan;

class LanAttack : public kq::test::RealObsWatch, public ::testing::WithParamInterface<const char*> {
 protected:
  // The source: "named" names the sender, "auto" follows the automatic choice.
  std::string source() const { return std::string(GetParam()) == "named" ? "shown=10.77.1.2" : "shown="; }

  const AttackPhase* phase(const std::string& kind) const {
    for (const AttackPhase& p : phases_) {
      if (p.kind == kind) return &p;
    }
    return nullptr;
  }

  // Pictures a second of the sender's colour within [from, to).
  double rate(const std::vector<kq::test::Picture>& pictures, long long from, long long to) const {
    if (to <= from) return 0;
    return static_cast<double>(count_between(pictures, Colour::Red, from, to)) * 1000.0 / static_cast<double>(to - from);
  }

  // The longest time without a picture of the sender's colour within [from, to): a lost frame
  // shows as a wait for the next key frame (half a second here), a busy machine as thinning.
  // Returns the gap and where in the window it began.
  static std::pair<long long, long long> longest_gap(const std::vector<kq::test::Picture>& pictures, long long from,
                                                     long long to) {
    long long last = from, longest = 0, at = 0;
    for (const kq::test::Picture& p : pictures) {
      if (p.format != 2 || kq::test::colour_of(p) != Colour::Red || p.ms < from || p.ms >= to) continue;
      if (p.ms - last > longest) longest = p.ms - last, at = last - from;
      last = p.ms;
    }
    if (to - last > longest) longest = to - last, at = last - from;
    return {longest, at};
  }

  // The sender's pictures a second under attack against those without it, checked against a
  // generous fraction: the goal is 90 % (and an idle machine shows over 90 %), but a busy
  // machine thins the pictures OBS takes up; a broken receiver shows next to nothing.
  void expect_kept(const char* what, const std::vector<kq::test::Picture>& pictures, long long from, long long to,
                   double calm, const std::string& output) {
    const double attacked = rate(pictures, from, to);
    const auto [gap, gap_at] = longest_gap(pictures, from, to);
    std::printf("%s: %.1f pictures/s under attack, %.1f without (%.0f %%), longest gap %lld ms at %lld of %lld ms\n",
                what, attacked, calm, calm > 0 ? 100.0 * attacked / calm : 0.0, gap, gap_at, to - from);
    EXPECT_GE(attacked, 0.6 * calm) << what << "\n" << output;
  }
};

// 500 ten-byte "KQV1" frames a second from 64 addresses: each address would be a decode
// stream of its own.
TEST_P(LanAttack, TinyDatagramsFromManyAddressesLeaveTheSendersPicture) {
  const std::string red = stream("red", "320x180", 40);
  std::string output;
  // The sender: 12.5 s at 20 frames a second, ending before the host does.
  auto pictures = watch(15, {source()}, {SenderPlan{"play:" + red + ":0:250", 20, {}}},
                        AttackerPlan{{"udp-flood:5:11:500:10.99.0.1-64"}, {"10.99.0.1-64"}}, output);
  if (no_video_) GTEST_SKIP() << "OBS's video does not start here (no OpenGL)";
  const AttackPhase* flood = phase("udp-flood");
  ASSERT_NE(flood, nullptr) << output;
  const auto& shown = pictures["shown"];
  const double calm = rate(shown, flood->start_ms - 4000, flood->start_ms);
  // The sender was up before the attack: about 20 pictures a second, at least half of them.
  EXPECT_GE(calm, 10.0) << output;
  expect_kept("udp flood", shown, flood->start_ms + 500, flood->end_ms, calm, output);
}

// Eight connections from two addresses that trickle one-byte frames, open before the sender
// connects (their frames come first and keep coming); then four addresses with two connections
// each, a full port, sending 20 KB frames ten times a second; then none.
TEST_P(LanAttack, ChattyTcpConnectionsNeverDisplaceTheSender) {
  const std::string red = stream("red", "320x180", 40);
  std::string output;
  // The sender: 19.5 s at 20 frames a second from the attack's start, ending before the host
  // does (the attack starts up to a few seconds into the host's run on a busy machine).
  auto pictures = watch(24, {source()}, {SenderPlan{"play:" + red + ":0:390", 20, "attack_ready"}},
                        AttackerPlan{{"tcp-trickle:0:8:10.99.0.1-2:4", "tcp-heavy:8:14:20000:10:10.99.1.1-4"},
                                     {"10.99.0.1-2", "10.99.1.1-4"}},
                        output);
  if (no_video_) GTEST_SKIP() << "OBS's video does not start here (no OpenGL)";
  const AttackPhase* trickle = phase("tcp-trickle");
  const AttackPhase* heavy = phase("tcp-heavy");
  ASSERT_TRUE(trickle != nullptr && heavy != nullptr && connected_.size() == 1) << output;
  const auto& shown = pictures["shown"];
  // Without attackers: from a second after the heavy phase to the end of the run.
  const double calm = rate(shown, heavy->end_ms + 1000, heavy->end_ms + 4500);
  EXPECT_GE(calm, 10.0) << output;
  // The sender connects once the trickling connections are in; the first second after its
  // connection is left out.
  const long long connected = connected_.front();
  const auto first = std::find_if(shown.begin(), shown.end(), [&](const kq::test::Picture& p) {
    return p.format == 2 && kq::test::colour_of(p) == Colour::Red && p.ms >= connected;
  });
  std::printf("the sender connected %lld ms after the trickling began, its first picture %lld ms after that\n",
              connected - trickle->start_ms, first != shown.end() ? first->ms - connected : -1);
  expect_kept("trickling connections", shown, std::max(trickle->start_ms + 1500, connected + 1000), trickle->end_ms,
              calm, output);
  expect_kept("heavy connections", shown, heavy->start_ms + 500, heavy->end_ms, calm, output);
}

INSTANTIATE_TEST_SUITE_P(Source, LanAttack, ::testing::Values("named", "auto"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

using PairedSender = kq::test::RealObsWatch;

// Four strangers (10.77.1.2 to 10.77.4.2) stream video that decodes, one of them shown on the
// source left on "Automática"; a few seconds later the gaming PC paired with this computer
// (10.77.5.2), which no source names, starts streaming. "Automática" shows it from then on,
// while every stranger is still streaming.
TEST_F(PairedSender, TakesAutomaticFromStrangersWhoseVideoDecodes) {
  const std::string blue = stream("blue", "320x180", 40);
  const std::string red = stream("red", "320x180", 40);
  std::ofstream(dir_ / "data" / "paired.json")
      << R"({"devices":[{"device_id":"gaming","name":"Gaming","ip":"10.77.5.2","token":"t","last_seen_unix":0}]})";
  // The strangers: 20 s at 10 frames a second; the paired sender: 6 s at 20 after a pause of 3 s
  // with its connection open. On a busy machine the senders' programs start seconds apart; all
  // of them end before the host does.
  std::vector<SenderPlan> senders(4, SenderPlan{"play:" + blue + ":0:200", 10, {}});
  senders.push_back(SenderPlan{"pause:3 play:" + red + ":0:120", 20, {}});
  std::string output;
  auto pictures = watch(34, {"shown="}, senders, AttackerPlan{}, output);
  if (no_video_) GTEST_SKIP() << "OBS's video does not start here (no OpenGL)";
  const auto& shown = pictures["shown"];
  const auto first = [&](Colour colour) {
    const auto it = std::find_if(shown.begin(), shown.end(), [&](const kq::test::Picture& p) {
      return p.format == 2 && kq::test::colour_of(p) == colour;
    });
    return it == shown.end() ? -1LL : it->ms;
  };
  const long long first_blue = first(Colour::Blue), first_red = first(Colour::Red);
  ASSERT_GE(first_blue, 0) << "the strangers' video was never shown\n" << output;
  ASSERT_GE(first_red, 0) << "the paired sender was never shown\n" << output;
  EXPECT_LT(first_blue, first_red) << output;
  // Four seconds of the paired sender from a second after its first picture on: about 20
  // pictures a second, at least half of them (a busy machine thins what OBS takes up), while
  // every stranger sends.
  const long long from = first_red + 1000, to = first_red + 5000;
  int strangers = 0;
  for (const AttackPhase& p : phases_) {
    if (p.kind != "play:blue_320x180") continue;
    ++strangers;
    EXPECT_TRUE(p.start_ms < first_red && p.end_ms > to) << "a stranger did not send all along\n" << output;
  }
  EXPECT_EQ(strangers, 4) << output;
  const double red_rate = static_cast<double>(count_between(shown, Colour::Red, from, to)) / 4.0;
  std::printf("paired sender on Automática: first picture %lld ms after the strangers', %.1f pictures/s\n",
              first_red - first_blue, red_rate);
  EXPECT_GE(red_rate, 10.0) << output;
}

}  // namespace
