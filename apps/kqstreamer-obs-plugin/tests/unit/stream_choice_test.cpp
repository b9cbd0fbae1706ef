// The rules by which senders keep or lose their places: where a sender stands, decode streams,
// the automatic choice, the decoders made for strangers, TCP connections of a full port,
// key-frame wishes.
#include "decode/stream_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "hub/picture_senders.h"
#include "receive/data_files.h"
#include "receive/paired_store.h"
#include "receive/tcp_delivery.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// A fixed point 1000 s past the clock's epoch lets every test build times around it without
// reading the real clock.
const StreamClock::time_point t0 = StreamClock::time_point{} + 1000s;

// Short names for the three places, lowest to highest: a stranger, a sender whose frames recently
// became pictures, and a paired or named sender.
constexpr SenderPlace kStranger = SenderPlace::Stranger, kPictures = SenderPlace::Pictures,
                      kChosen = SenderPlace::Chosen;

// stream_giving_way returns the index of the decode stream that yields to a newcomer of the given
// place, or nullopt to turn it away. A stranger replaces only a stranger. A pictures newcomer
// takes a stranger first, else the pictures stream idle longest. A chosen newcomer takes a
// stranger first, then the stream idle longest. Ties go to the lowest index. In the first case the
// stranger idle 5 s, index 2, goes before the one idle 10 ms.
TEST(StreamChoice, WhichStreamGivesWayTable) {
  struct Case {
    const char* what;
    std::vector<StreamStanding> streams;
    SenderPlace newcomer;
    std::optional<std::size_t> gives_way;
  };
  const StreamStanding pictures_old{kPictures, t0 - 9s}, pictures_new{kPictures, t0 - 1s};
  const StreamStanding stranger_old{kStranger, t0 - 5s}, stranger_new{kStranger, t0 - 10ms};
  const StreamStanding chosen_old{kChosen, t0 - 20s}, chosen_new{kChosen, t0 - 10ms};
  const Case cases[] = {
      {"a stranger takes the place of the stranger idle the longest, never of a delivering stream",
       {pictures_old, stranger_new, stranger_old, pictures_new}, kStranger, 2},
      {"however long the delivering stream has been idle", {pictures_old, stranger_new}, kStranger, 1},
      {"a stranger finds every stream delivering: turned away",
       {pictures_old, pictures_new, pictures_new, pictures_old}, kStranger, std::nullopt},
      {"a delivering newcomer takes a stranger's place first", {pictures_old, stranger_new, pictures_new}, kPictures,
       1},
      {"a delivering newcomer finds every stream delivering: the one idle the longest goes",
       {pictures_new, pictures_old, pictures_new}, kPictures, 1},
      {"a paired or named newcomer finds four streams of strangers' pictures: the one idle the longest goes",
       {pictures_new, pictures_old, pictures_new, pictures_new}, kChosen, 1},
      {"and takes a stranger's place before one of pictures", {pictures_old, stranger_new, chosen_old}, kChosen, 1},
      {"a stranger's returning pictures never take the place of a paired or named sender, however idle",
       {chosen_old, pictures_new, pictures_new, pictures_new}, kPictures, 1},
      {"nor do a stranger's frames", {chosen_old, chosen_new}, kStranger, std::nullopt},
      {"every stream paired or named: the one idle the longest goes for another", {chosen_new, chosen_old}, kChosen,
       1},
      {"equal idle times: the first one", {stranger_old, stranger_old}, kStranger, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stream_giving_way(c.streams, c.newcomer), c.gives_way) << c.what;
}

// automatic_moves_to_picture decides whether the automatic choice switches to the sender that just
// gave a picture. It moves when nothing is chosen or the chosen sender never gave a picture, and
// stays when the picture is the chosen sender's own. Otherwise the chosen sender holds while its
// last picture is at most 2 s old: 2 s holds, 2.1 s moves. A paired sender's picture beats an
// unpaired chosen one at once, while an unpaired picture cannot take the choice from a paired
// sender within the window.
TEST(StreamChoice, TheAutomaticChoiceFollowsPicturesTable) {
  struct Case {
    const char* what;
    bool chosen_is_sender;
    std::optional<StreamClock::duration> chosen_picture_age;  // none: the chosen sender never gave one
    bool chosen_paired;
    bool sender_paired;
    bool moves;
  };
  const Case cases[] = {
      {"nothing chosen, or a chosen sender without pictures (frames only)", false, std::nullopt, false, false, true},
      {"the chosen sender's own picture", true, 5s, false, false, false},
      {"the chosen sender gave a picture 1.9 s ago", false, 1900ms, false, false, false},
      {"exactly 2 s ago: it still holds", false, 2s, false, false, false},
      {"2.1 s ago: the picture of another sender wins", false, 2100ms, false, false, true},
      {"a paired sender's picture takes the choice from a stranger shown this very moment", false, 0s, false, true,
       true},
      {"a paired sender holds it against a stranger's picture", false, 10ms, true, false, false},
      {"until it has given none for 2 s", false, 2100ms, true, false, true},
      {"between two paired senders the first one holds it", false, 10ms, true, true, false},
      {"the paired sender's own picture", true, 10ms, true, true, false},
  };
  for (const Case& c : cases) {
    // The standing records whether the chosen one is this sender, when it last gave a picture, and
    // whether it is paired.
    AutomaticStanding chosen{c.chosen_is_sender, std::nullopt, c.chosen_paired};
    if (c.chosen_picture_age) chosen.last_picture = t0 - *c.chosen_picture_age;
    EXPECT_EQ(automatic_moves_to_picture(chosen, c.sender_paired, t0, 2s), c.moves) << c.what;
  }
}

// StrangerDecoders grants strangers four decoders per second-long window, and none while pictures
// are shown (the second argument). The steps give four grants at 0 to 30 ms and refusals at 40 and
// 999 ms. A fresh four follow at 1000 to 1003 ms, then a refusal at 1500 ms and a grant at 2100
// ms.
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

// connection_giving_way ranks a full port's connections by place, delivery, recent bytes and
// frames, and last frame time. A stranger replaces only a stranger: the silent one first, then the
// one with the fewest bytes. A delivering newcomer takes a stranger, or else the delivering
// unpaired connection with the fewest bytes. A chosen newcomer may take one that only delivers
// pictures. nullopt turns the newcomer away.
TEST(TcpRanking, WhichConnectionGivesWayTable) {
  const TcpDelivery::Clock::time_point now = t0;
  // the peer's place, delivering, bytes, frames, last frame
  const TcpDelivery::Rank still_sender{kPictures, true, 2'000, 120, now - 30ms};
  const TcpDelivery::Rank paired_silent{kChosen, false, 0, 0, now - 5s};
  const TcpDelivery::Rank decoding_stranger{kPictures, true, 900'000, 300, now - 10ms};
  const TcpDelivery::Rank chatty{kStranger, true, 800'000, 40, now - 100ms};
  const TcpDelivery::Rank trickle{kStranger, true, 29, 1, now - 900ms};
  const TcpDelivery::Rank silent{kStranger, false, 0, 0, now - 3s};
  struct Case {
    const char* what;
    std::vector<TcpDelivery::Rank> ranks;
    SenderPlace newcomer;
    std::optional<std::size_t> gives_way;
  };
  const Case cases[] = {
      {"a stranger never outranks the still-screen sender, whatever it sends", {still_sender, chatty, chatty},
       kStranger, 1},
      {"nor a silent chosen or paired sender", {paired_silent, trickle, chatty}, kStranger, 1},
      {"among strangers the silent one goes first", {trickle, chatty, silent}, kStranger, 2},
      {"then the one that delivered fewest bytes", {chatty, trickle}, kStranger, 1},
      {"a full port of delivering or paired connections turns a stranger away", {still_sender, paired_silent},
       kStranger, std::nullopt},
      {"a delivering newcomer takes a stranger's place", {still_sender, chatty, paired_silent}, kPictures, 1},
      {"or, among delivering ones only, the lowest, never the paired one", {paired_silent, decoding_stranger,
       still_sender}, kPictures, 2},
      {"a stranger whose video decodes never takes the silent paired sender's place",
       {paired_silent, paired_silent}, kPictures, std::nullopt},
      {"a paired newcomer takes the place of one that only delivers pictures", {paired_silent, decoding_stranger},
       kChosen, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_giving_way(c.ranks, c.newcomer), c.gives_way) << c.what;
  // The delivery itself: bytes and frames of the last seconds, and the place it was given.
  TcpDelivery delivery(now - 5s);
  delivery.add(now - 1s, 500, 2);
  EXPECT_EQ(delivery.rank(now, kChosen), (TcpDelivery::Rank{kChosen, true, 500, 2, now - 1s}));
  EXPECT_EQ(delivery.rank(now + 10s, kStranger), (TcpDelivery::Rank{kStranger, false, 0, 0, now - 1s}));
}

// KeyframeWishes keeps at most eight senders waiting for a key frame, oldest first. When the list
// is full, the oldest wish of the lowest standing goes. A newcomer below every held wish is turned
// away. A repeated wish from a sender at a higher place raises that wish's standing.
TEST(KeyframeWishes, StrangersNeverPushOutTheWishOfASenderStandingHigher) {
  using Wants = std::vector<std::pair<std::string, SenderPlace>>;  // sender, its place
  struct Case {
    const char* what;
    Wants wants;
    std::vector<std::string> waiting;
  };
  // Builds n wishes from prefix plus index, all at the given place, in index order.
  const auto many = [](const std::string& prefix, int n, SenderPlace place) {
    Wants out;
    for (int i = 0; i < n; ++i) out.emplace_back(prefix + std::to_string(i), place);
    return out;
  };
  // Concatenates two wish lists, keeping their order, since the order of wants decides which wish
  // is oldest.
  const auto join = [](Wants a, const Wants& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a flood of strangers' wishes leaves the sender's",
       join({{"10.0.0.2", kPictures}}, many("10.9.0.", 20, kStranger)),
       {"10.0.0.2", "10.9.0.13", "10.9.0.14", "10.9.0.15", "10.9.0.16", "10.9.0.17", "10.9.0.18", "10.9.0.19"}},
      {"strangers among themselves: the oldest wish goes", many("10.9.0.", 10, kStranger),
       {"10.9.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6", "10.9.0.7", "10.9.0.8", "10.9.0.9"}},
      {"wishes of one standing only: the oldest goes", many("10.8.0.", 9, kPictures),
       {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6", "10.8.0.7", "10.8.0.8"}},
      {"a plain wish made again by a sender standing higher takes its standing",
       join({{"10.0.0.2", kStranger}, {"10.0.0.2", kPictures}}, many("10.9.0.", 10, kStranger)),
       {"10.0.0.2", "10.9.0.3", "10.9.0.4", "10.9.0.5", "10.9.0.6", "10.9.0.7", "10.9.0.8", "10.9.0.9"}},
      {"decoding strangers' wishes leave the paired sender's",
       join({{"10.0.0.2", kChosen}}, many("10.8.0.", 10, kPictures)),
       {"10.0.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6", "10.8.0.7", "10.8.0.8", "10.8.0.9"}},
      {"and the paired sender's wish takes the place of the oldest of theirs",
       join(many("10.8.0.", 8, kPictures), {{"10.0.0.2", kChosen}}),
       {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6", "10.8.0.7", "10.0.0.2"}},
  };
  for (const Case& c : cases) {
    KeyframeWishes wishes;
    for (const auto& [sender, place] : c.wants) wishes.want(sender, place);
    EXPECT_EQ(wishes.senders(), c.waiting) << c.what;
  }
  // A full list of higher wishes turns a stranger's away.
  KeyframeWishes wishes;
  for (const auto& [sender, place] : many("10.8.0.", 9, kPictures)) wishes.want(sender, place);
  // The one-argument want is a stranger's wish, and the list already holds eight wishes of
  // pictures.
  wishes.want("10.9.9.9");
  EXPECT_FALSE(wishes.wanted("10.9.9.9"));
}

// Where a sender stands: a source names it, the paired-device store lists it or its control port
// accepted the auth (chosen, whatever its pictures), its frames became pictures within the last
// 10 s, or nothing. The store is looked at again a second after the last look, and follows its
// file (a device added, the file gone).
TEST(SenderPlaces, NamedPairedAuthenticatedThenPicturesThenStrangersTable) {
  // The process id in the file name keeps parallel test runs from sharing one store.
  const std::filesystem::path store = std::filesystem::temp_directory_path() /
                                      ("kq_obs_places_" + std::to_string(current_process_id()) + ".json");
  // Rewrites the paired-device JSON from scratch with one device per ip.
  const auto write_store = [&](const std::vector<std::string>& ips) {
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    out << R"({"devices":[)";
    for (std::size_t i = 0; i < ips.size(); ++i) {
      out << (i ? "," : "") << R"({"device_id":"d)" << i << R"(","name":"PC","ip":")" << ips[i]
          << R"(","token":"t","last_seen_unix":0})";
    }
    out << "]}";
  };
  write_store({"10.0.0.6"});
  HubState hub;
  // Before look_with the hub has no lookup to consult, so even an address in the file is not
  // paired.
  EXPECT_FALSE(paired(hub, "10.0.0.6", t0 - 1h));  // nothing to look at yet
  hub.paired_senders.look_with(paired_addresses_in(store));
  // Source 3 has an empty target, which names nobody, so the empty sender stays a stranger.
  hub.video_sources.insert(1, {"10.0.0.2", nullptr, true});
  hub.webcam_sources.insert(2, {"10.0.0.3", nullptr, false});
  hub.video_sources.insert(3, {"", nullptr, true});
  hub.authenticated_peer.set("10.0.0.4");
  hub.selected_peer.set("10.0.0.5");
  hub.picture_senders.saw("10.0.0.6", t0 - 20s);
  hub.picture_senders.saw("10.0.0.7", t0 - 9s);
  hub.picture_senders.saw("10.0.0.8", t0 - 10s);
  struct Case {
    const char* sender;
    SenderPlace place;
    bool paired;
  };
  const Case cases[] = {
      {"10.0.0.2", kChosen, false},   {"10.0.0.3", kChosen, false},   {"10.0.0.4", kChosen, true},
      {"10.0.0.5", kChosen, false},   {"10.0.0.6", kChosen, true},    {"10.0.0.7", kPictures, false},
      {"10.0.0.8", kStranger, false}, {"10.0.0.9", kStranger, false}, {"", kStranger, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_of(hub, c.sender, t0), c.place) << c.sender;
    EXPECT_EQ(paired(hub, c.sender, t0), c.paired) << c.sender;
  }
  // A device paired meanwhile counts from the next look on; a store that went away lists none.
  write_store({"10.0.0.6", "10.0.0.9"});
  EXPECT_EQ(place_of(hub, "10.0.0.9", t0 + 999ms), kStranger);
  EXPECT_EQ(place_of(hub, "10.0.0.9", t0 + 1s), kChosen);
  std::filesystem::remove(store);
  EXPECT_EQ(place_of(hub, "10.0.0.6", t0 + 1999ms), kChosen);
  EXPECT_EQ(place_of(hub, "10.0.0.6", t0 + 2s), kStranger);
}

}  // namespace
}  // namespace kq
