// The rules by which senders keep or lose their places: decode streams, the automatic choice,
// the decoders made for strangers, TCP connections of a full port, key-frame wishes.
#include "decode/stream_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "hub/picture_senders.h"
#include "receive/tcp_delivery.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

const StreamClock::time_point t0 = StreamClock::time_point{} + 1000s;

TEST(StreamChoice, WhichStreamGivesWayTable) {
  struct Case {
    const char* what;
    std::vector<StreamStanding> streams;
    bool newcomer_keeps_place;
    std::optional<std::size_t> gives_way;
  };
  const StreamStanding kept_old{true, t0 - 9s}, kept_new{true, t0 - 1s};
  const StreamStanding stranger_old{false, t0 - 5s}, stranger_new{false, t0 - 10ms};
  const Case cases[] = {
      {"a stranger takes the place of the stranger idle the longest, never of a delivering stream",
       {kept_old, stranger_new, stranger_old, kept_new}, false, 2},
      {"however long the delivering stream has been idle", {kept_old, stranger_new}, false, 1},
      {"a stranger finds every stream delivering: turned away", {kept_old, kept_new, kept_new, kept_old}, false,
       std::nullopt},
      {"a chosen newcomer takes a stranger's place first", {kept_old, stranger_new, kept_new}, true, 1},
      {"a chosen newcomer finds every stream delivering: the one idle the longest goes",
       {kept_new, kept_old, kept_new}, true, 1},
      {"equal idle times: the first one", {stranger_old, stranger_old}, false, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stream_giving_way(c.streams, c.newcomer_keeps_place), c.gives_way) << c.what;
}

TEST(StreamChoice, TheAutomaticChoiceFollowsPicturesTable) {
  struct Case {
    const char* what;
    bool chosen_is_sender;
    std::optional<StreamClock::duration> chosen_picture_age;  // none: the chosen sender never gave one
    bool moves;
  };
  const Case cases[] = {
      {"nothing chosen, or a chosen sender without pictures (frames only)", false, std::nullopt, true},
      {"the chosen sender's own picture", true, 5s, false},
      {"the chosen sender gave a picture 1.9 s ago", false, 1900ms, false},
      {"exactly 2 s ago: it still holds", false, 2s, false},
      {"2.1 s ago: the picture of another sender wins", false, 2100ms, true},
  };
  for (const Case& c : cases) {
    std::optional<StreamClock::time_point> last;
    if (c.chosen_picture_age) last = t0 - *c.chosen_picture_age;
    EXPECT_EQ(automatic_moves_to_picture(c.chosen_is_sender, last, t0, 2s), c.moves) << c.what;
  }
}

TEST(StreamChoice, StrangersGetFourDecodersASecondAndNoneWhilePicturesAreShown) {
  StrangerDecoders budget;
  EXPECT_FALSE(budget.take(t0 - 1s, true));
  struct Step {
    StreamClock::duration at;
    bool granted;
  };
  const Step steps[] = {{0ms, true},    {10ms, true},   {20ms, true},   {30ms, true},
                        {40ms, false},  {999ms, false}, {1000ms, true}, {1001ms, true},
                        {1002ms, true}, {1003ms, true}, {1500ms, false}, {2100ms, true}};
  for (const Step& s : steps) {
    EXPECT_EQ(budget.take(t0 + s.at, false), s.granted) << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
  }
}

TEST(PictureSenders, ASenderKeepsItsPlaceForTenSecondsAfterItsLastPicture) {
  PictureSenders senders;
  senders.saw("10.0.0.2", t0);
  EXPECT_TRUE(senders.recent("10.0.0.2", t0 + 9999ms));
  EXPECT_FALSE(senders.recent("10.0.0.2", t0 + 10s));
  EXPECT_FALSE(senders.recent("10.0.0.3", t0));
  // Only senders with pictures get in; beyond the limit the one whose picture is oldest goes.
  for (std::size_t i = 0; i < PictureSenders::kMaxSenders; ++i) senders.saw("10.1.0." + std::to_string(i), t0 + 1ms);
  EXPECT_FALSE(senders.recent("10.0.0.2", t0 + 2ms));
  EXPECT_TRUE(senders.recent("10.1.0.0", t0 + 2ms));
}

TEST(TcpRanking, WhichConnectionGivesWayTable) {
  const TcpDelivery::Clock::time_point now = t0;
  // keeps its place, delivering, bytes, frames, last frame
  const TcpDelivery::Rank still_sender{true, true, 2'000, 120, now - 30ms};
  const TcpDelivery::Rank paired_silent{true, false, 0, 0, now - 5s};
  const TcpDelivery::Rank chatty{false, true, 800'000, 40, now - 100ms};
  const TcpDelivery::Rank trickle{false, true, 29, 1, now - 900ms};
  const TcpDelivery::Rank silent{false, false, 0, 0, now - 3s};
  struct Case {
    const char* what;
    std::vector<TcpDelivery::Rank> ranks;
    bool newcomer_keeps_place;
    std::optional<std::size_t> gives_way;
  };
  const Case cases[] = {
      {"a stranger never outranks the still-screen sender, whatever it sends", {still_sender, chatty, chatty}, false,
       1},
      {"nor a silent chosen or paired sender", {paired_silent, trickle, chatty}, false, 1},
      {"among strangers the silent one goes first", {trickle, chatty, silent}, false, 2},
      {"then the one that delivered fewest bytes", {chatty, trickle}, false, 1},
      {"a full port of kept connections turns a stranger away", {still_sender, paired_silent}, false, std::nullopt},
      {"a newcomer that keeps its place takes a stranger's place", {still_sender, chatty, paired_silent}, true, 1},
      {"or, among kept ones only, the lowest", {still_sender, paired_silent}, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_giving_way(c.ranks, c.newcomer_keeps_place), c.gives_way) << c.what;
  }
  // The delivery itself: bytes and frames of the last seconds, and whether it keeps its place.
  TcpDelivery delivery(now - 5s);
  delivery.add(now - 1s, 500, 2);
  EXPECT_EQ(delivery.rank(now, true), (TcpDelivery::Rank{true, true, 500, 2, now - 1s}));
  EXPECT_EQ(delivery.rank(now + 10s, false), (TcpDelivery::Rank{false, false, 0, 0, now - 1s}));
}

TEST(KeyframeWishes, StrangersNeverPushOutTheWishOfASenderThatKeepsItsPlace) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> wants;  // sender, keeps its place
    std::vector<std::string> waiting;
  };
  std::vector<std::pair<std::string, bool>> flood{{"10.0.0.2", true}};
  for (int i = 0; i < 20; ++i) flood.emplace_back("10.9.0." + std::to_string(i), false);
  std::vector<std::pair<std::string, bool>> plain_flood;
  for (int i = 0; i < 10; ++i) plain_flood.emplace_back("10.9.0." + std::to_string(i), false);
  std::vector<std::pair<std::string, bool>> kept_flood;
  for (int i = 0; i < 9; ++i) kept_flood.emplace_back("10.8.0." + std::to_string(i), true);
  std::vector<std::pair<std::string, bool>> upgraded{{"10.0.0.2", false}, {"10.0.0.2", true}};
  for (int i = 0; i < 10; ++i) upgraded.emplace_back("10.9.0." + std::to_string(i), false);
  const Case cases[] = {
      {"a flood of strangers' wishes leaves the sender's", flood,
       {"10.0.0.2", "10.9.0.13", "10.9.0.14", "10.9.0.15", "10.9.0.16", "10.9.0.17", "10.9.0.18", "10.9.0.19"}},
      {"strangers among themselves: the oldest wish goes", plain_flood,
       {"10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6", "10.9.0.7", "10.9.0.8", "10.9.0.9"}},
      {"kept wishes only: the oldest goes", kept_flood,
       {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6", "10.8.0.7", "10.8.0.8"}},
      {"a plain wish made again by a sender that keeps its place keeps it", upgraded,
       {"10.0.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6", "10.9.0.7", "10.9.0.8", "10.9.0.9"}},
  };
  for (const Case& c : cases) {
    KeyframeWishes wishes;
    for (const auto& [sender, keeps] : c.wants) wishes.want(sender, keeps);
    EXPECT_EQ(wishes.senders(), c.waiting) << c.what;
  }
  // A full list of kept wishes turns a stranger's away.
  KeyframeWishes wishes;
  for (const auto& [sender, keeps] : kept_flood) wishes.want(sender, keeps);
  wishes.want("10.9.9.9");
  EXPECT_FALSE(wishes.wanted("10.9.9.9"));
}

TEST(KnownSenders, ChosenByASourceOrAuthenticated) {
  HubState hub;
  hub.video_sources.insert(1, {"10.0.0.2", nullptr, true});
  hub.webcam_sources.insert(2, {"10.0.0.3", nullptr, false});
  hub.video_sources.insert(3, {"", nullptr, true});
  hub.authenticated_peer.set("10.0.0.4");
  hub.selected_peer.set("10.0.0.5");
  for (const char* known : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    EXPECT_TRUE(chosen_or_authenticated(hub, known)) << known;
  }
  for (const char* stranger : {"10.0.0.6", ""}) EXPECT_FALSE(chosen_or_authenticated(hub, stranger)) << stranger;
}

}  // namespace
}  // namespace kq
