/*
 * Unit tests for the OBS source callbacks, run against a fake OBS API installed before each test.
 * Each test drives the callback tables from video_source_info, webcam_source_info and
 * audio_source_info (create, update, destroy, get_defaults, get_properties). It then checks what
 * they left in the shared hub: the selected peer and the per-kind source registries keyed by
 * context id. The property pages build their sender lists from hub()->senders, so tests that
 * record beacons there see them on the page. Each test destroys every context it creates before it
 * ends.
 */
#include "obs/sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "fake_obs_api.h"
#include "hub/hub.h"

namespace kq {
namespace {

using obs::Data;
using obs::Source;

// Every test starts with the fake OBS in place, and the helpers below build settings and read back
// the registry key.
class SourcesTest : public ::testing::Test {
 protected:
  // Installing the fake before each test means OBS calls made by the callbacks land in the fake;
  // the rename test later takes the same fake to count those calls.
  void SetUp() override { test::use_fake_obs(); }

  // Builds the settings a video or webcam source reads: the list choice peer_ip, the free-text
  // manual_ip and the auto_hdr flag. auto_hdr defaults to true, so most cases need not pass it.
  static Data video_settings(std::string peer, std::string manual, bool auto_hdr = true) {
    Data d;
    d.values["peer_ip"] = std::move(peer);
    d.values["manual_ip"] = std::move(manual);
    d.values["auto_hdr"] = auto_hdr;
    return d;
  }
  // The void* returned by create is the plugin's SourceContext, and its id is the key under which
  // the hub's registries hold the entry, so tests use it to find what create registered.
  static std::uint64_t id_of(void* data) { return static_cast<SourceContext*>(data)->id; }
};

TEST_F(SourcesTest, VideoTargetRule) {
  struct Case {
    const char* peer;
    const char* manual;
    const char* target;
  } const cases[] = {
      {"10.0.0.9", "  192.168.1.20  ", "192.168.1.20"},
      {"10.0.0.9", " \t ", "10.0.0.9"},
      {" 10.0.0.9 ", "", " 10.0.0.9 "},  // the list value is taken as stored
      {"", "", ""},
  };
  // One Source object serves every case, and each registry entry must point back at it.
  Source source{"v", {}, {}, {}};
  for (const auto& c : cases) {
    Data settings = video_settings(c.peer, c.manual);
    // Creating a video source also sets the hub's selected_peer to the computed target, which the
    // next line checks.
    void* data = video_source_info().create(&settings, &source);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(hub()->selected_peer.get(), c.target) << c.manual;
    const auto entry = hub()->video_sources.find(id_of(data));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->target, c.target);
    EXPECT_EQ(entry->source, &source);
    // Each case is destroyed before the next, so the registry holds only the current entry.
    video_source_info().destroy(data);
  }
}

// Two video sources share one selected_peer: whichever was created or updated last sets it.
// Destroying the sources removes their registry entries but leaves the selection as it was.
TEST_F(SourcesTest, LastVideoCreateOrUpdateWinsAndDestroyKeepsSelection) {
  Source a{"a", {}, {}, {}}, b{"b", {}, {}, {}};
  Data sa = video_settings("10.0.0.1", "");
  // b turns auto_hdr off, showing the flag is stored per entry rather than shared.
  Data sb = video_settings("10.0.0.2", "", false);
  void* da = video_source_info().create(&sa, &a);
  void* db = video_source_info().create(&sb, &b);
  EXPECT_EQ(hub()->selected_peer.get(), "10.0.0.2");
  EXPECT_FALSE(hub()->video_sources.find(id_of(db))->auto_hdr);
  sa.values["manual_ip"] = std::string("10.0.0.3");
  sa.values["auto_hdr"] = false;
  video_source_info().update(da, &sa);
  EXPECT_EQ(hub()->selected_peer.get(), "10.0.0.3");
  const auto entry = hub()->video_sources.find(id_of(da));
  EXPECT_EQ(entry->target, "10.0.0.3");
  EXPECT_FALSE(entry->auto_hdr);
  EXPECT_EQ(entry->source, &a);
  video_source_info().destroy(da);
  video_source_info().destroy(db);
  // After both are destroyed the selection is still the last value set, not reset to empty.
  EXPECT_EQ(hub()->selected_peer.get(), "10.0.0.3");
  EXPECT_EQ(hub()->video_sources.size(), 0u);
  video_source_info().update(nullptr, &sa);  // no context: nothing happens
  // A destroy with a null context likewise returns without touching the hub.
  video_source_info().destroy(nullptr);
}

// Webcam sources use the same settings and target rule as video but register in webcam_sources.
// Here they leave selected_peer alone on both create and update, and they record auto_hdr as false
// although the settings ask for true.
TEST_F(SourcesTest, WebcamNeverTouchesSelectionAndHasNoHdr) {
  hub()->selected_peer.set("10.1.1.1");
  Source cam{"cam", {}, {}, {}};
  Data settings = video_settings("", " 10.0.0.7 ");
  void* data = webcam_source_info().create(&settings, &cam);
  EXPECT_EQ(hub()->selected_peer.get(), "10.1.1.1");
  auto entry = hub()->webcam_sources.find(id_of(data));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->target, "10.0.0.7");
  EXPECT_FALSE(entry->auto_hdr);
  // With manual_ip cleared, the update falls back to the list value, so the target becomes
  // 10.0.0.8.
  settings.values["manual_ip"] = std::string("");
  settings.values["peer_ip"] = std::string("10.0.0.8");
  webcam_source_info().update(data, &settings);
  EXPECT_EQ(hub()->webcam_sources.find(id_of(data))->target, "10.0.0.8");
  EXPECT_EQ(hub()->selected_peer.get(), "10.1.1.1");
  webcam_source_info().destroy(data);
  EXPECT_FALSE(hub()->webcam_sources.find(id_of(data)).has_value());
}

// Both picture source kinds mark their OBS source unbuffered on create, so OBS shows the newest
// frame instead of queuing frames.
TEST_F(SourcesTest, VideoAndWebcamShowTheNewestPictureUnbuffered) {
  Source video{"v", {}, {}, {}}, cam{"cam", {}, {}, {}};
  Data settings = video_settings("", "");
  void* v = video_source_info().create(&settings, &video);
  void* c = webcam_source_info().create(&settings, &cam);
  EXPECT_TRUE(video.unbuffered);
  EXPECT_TRUE(cam.unbuffered);
  video_source_info().destroy(v);
  webcam_source_info().destroy(c);
}

// Ids are unique across all three kinds and are not reused after destroy. Fifteen creates, each
// destroyed at once, must all insert a new id into the set.
TEST_F(SourcesTest, IdsNeverRepeatAcrossTypes) {
  std::set<std::uint64_t> ids;
  Source s{"s", {}, {}, {}};
  Data settings = video_settings("", "");
  for (int i = 0; i < 5; ++i) {
    for (const obs::SourceInfo* info : {&video_source_info(), &webcam_source_info(), &audio_source_info()}) {
      void* data = info->create(&settings, &s);
      EXPECT_TRUE(ids.insert(id_of(data)).second);
      info->destroy(data);
    }
  }
}

// The stored channel_id, a long long in settings, is clamped into the 16-bit channel: anything
// below 2 becomes 1, and 70000 becomes 65535. The target is taken from peer_ip as for video.
TEST_F(SourcesTest, AudioChannelBelowTwoIsOne) {
  const std::pair<long long, std::uint16_t> cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 7}, {70000, 65535}};
  Source s{"Mine", {}, {}, {}};
  for (const auto& [stored, channel] : cases) {
    Data settings;
    settings.values["peer_ip"] = std::string("10.0.0.5");
    settings.values["channel_id"] = stored;
    void* data = audio_source_info().create(&settings, &s);
    auto entry = hub()->audio_sources.find(id_of(data));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->channel_id, channel) << stored;
    EXPECT_EQ(entry->target, "10.0.0.5");
    audio_source_info().destroy(data);
  }
}

// When update changes the channel, the OBS name is rewritten only if it already begins with one of
// the plugin's own prefixes shown in the first cases. The new name is "KQ Audio - Canal N",
// followed by the default channel label in parentheses for channels 1 to 3 and nothing for others.
// Other names, including the lower-case variant, are kept, so the prefix match is case-sensitive.
TEST_F(SourcesTest, AudioRenameOnlyTouchesThePluginsOwnNames) {
  struct Case {
    const char* name;
    long long channel;
    const char* expected;
  } const cases[] = {
      {"KQ Streamer - Audio (Canal)", 2, "KQ Audio - Canal 2 (Discord)"},
      {"KQ Audio - Canal 1 (Juego)", 3, "KQ Audio - Canal 3 (Micr\xC3\xB3" "fono)"},
      {"KQ Audio -", 1, "KQ Audio - Canal 1 (Juego)"},
      {"KQ Streamer - Audio (Canal)", 7, "KQ Audio - Canal 7"},
      {"Juego de Pedro", 2, "Juego de Pedro"},
      {"kq audio - lower case", 2, "kq audio - lower case"},
  };
  for (const auto& c : cases) {
    Source s{c.name, {}, {}, {}};
    Data settings;
    settings.values["peer_ip"] = std::string("");
    // Create with channel 1 first; the name must not change until an update brings a different
    // channel.
    settings.values["channel_id"] = 1LL;
    void* data = audio_source_info().create(&settings, &s);
    EXPECT_EQ(s.name, c.name);
    settings.values["channel_id"] = c.channel;
    audio_source_info().update(data, &settings);
    EXPECT_EQ(s.name, c.expected);
    // The update also stores the new channel in the registry entry.
    EXPECT_EQ(hub()->audio_sources.find(id_of(data))->channel_id, c.channel);
    audio_source_info().destroy(data);
  }
}

// When the computed name equals the current one, update must not call obs_source_set_name at all.
// The fake counts calls by function name, so the count before and after must match.
TEST_F(SourcesTest, AudioRenameIsSkippedWhenTheNameIsAlreadyRight) {
  auto& fake = test::use_fake_obs();
  Source s{"KQ Audio - Canal 2 (Discord)", {}, {}, {}};
  Data settings;
  settings.values["channel_id"] = 2LL;
  void* data = audio_source_info().create(&settings, &s);
  const auto before = fake.count("obs_source_set_name");
  audio_source_info().update(data, &settings);
  EXPECT_EQ(fake.count("obs_source_set_name"), before);
  audio_source_info().destroy(data);
}

// get_defaults writes into Data::defaults, not values. Video gets exactly three keys: empty peer
// and manual IP, and auto_hdr on. Audio gets exactly two: empty peer and channel 1. The size
// checks catch any extra default.
TEST_F(SourcesTest, Defaults) {
  Data video;
  video_source_info().get_defaults(&video);
  EXPECT_EQ(std::get<std::string>(video.defaults.at("peer_ip")), "");
  EXPECT_EQ(std::get<std::string>(video.defaults.at("manual_ip")), "");
  EXPECT_EQ(std::get<bool>(video.defaults.at("auto_hdr")), true);
  EXPECT_EQ(video.defaults.size(), 3u);
  Data audio;
  audio_source_info().get_defaults(&audio);
  EXPECT_EQ(std::get<std::string>(audio.defaults.at("peer_ip")), "");
  EXPECT_EQ(std::get<long long>(audio.defaults.at("channel_id")), 1LL);
  EXPECT_EQ(audio.defaults.size(), 2u);
}

// With no senders recorded and no context, the video page has four properties in fixed order: the
// peer list, the manual IP text field, the auto_hdr checkbox and a refresh button. The peer list's
// only item is the automatic choice.
TEST_F(SourcesTest, VideoPageWithoutSenders) {
  obs::Properties* props = video_source_info().get_properties(nullptr);
  ASSERT_NE(props, nullptr);
  ASSERT_EQ(props->list.size(), 4u);
  const obs::Property& list = *props->list[0];
  EXPECT_EQ(list.kind, "list");
  EXPECT_EQ(list.name, "peer_ip");
  EXPECT_EQ(list.description, "PC / Mac emisora (red local)");
  EXPECT_EQ(list.combo_type, obs::COMBO_TYPE_LIST);
  EXPECT_EQ(list.combo_format, obs::COMBO_FORMAT_STRING);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].name, "Autom\xC3\xA1tica (primera PC detectada)");
  EXPECT_EQ(std::get<std::string>(list.items[0].value), "");
  EXPECT_EQ(props->list[1]->kind, "text");
  EXPECT_EQ(props->list[1]->name, "manual_ip");
  EXPECT_EQ(props->list[1]->description, "IP manual (opcional)");
  EXPECT_EQ(props->list[1]->text_type, obs::TEXT_DEFAULT);
  EXPECT_EQ(props->list[2]->kind, "bool");
  EXPECT_EQ(props->list[2]->name, "auto_hdr");
  EXPECT_EQ(props->list[2]->description, "HDR Passthrough autom\xC3\xA1tico (Rec.2100 PQ)");
  EXPECT_EQ(props->list[3]->kind, "button");
  EXPECT_EQ(props->list[3]->name, "refresh_btn");
  EXPECT_EQ(props->list[3]->description, "Actualizar lista de equipos");
  ASSERT_NE(props->list[3]->clicked, nullptr);
  // The refresh button returns true, which asks OBS to rebuild the page, and it accepts null
  // property and context.
  EXPECT_TRUE(props->list[3]->clicked(props, nullptr, nullptr));
  // Webcam uses the very same get_properties function as video, so its page is identical.
  EXPECT_EQ(webcam_source_info().get_properties, video_source_info().get_properties);
  delete props;
}

// The audio page has only the peer list and the channel list. Without senders, the channel list
// offers the three default channels with integer values 1 to 3.
TEST_F(SourcesTest, AudioPageWithoutSendersOffersTheDefaultChannels) {
  obs::Properties* props = audio_source_info().get_properties(nullptr);
  ASSERT_NE(props, nullptr);
  ASSERT_EQ(props->list.size(), 2u);
  const obs::Property& peers = *props->list[0];
  EXPECT_EQ(peers.description, "PC / Mac emisora");
  ASSERT_EQ(peers.items.size(), 1u);
  EXPECT_EQ(peers.items[0].name, "Autom\xC3\xA1tica");
  const obs::Property& channels = *props->list[1];
  EXPECT_EQ(channels.name, "channel_id");
  EXPECT_EQ(channels.description, "Canal de audio independiente");
  EXPECT_EQ(channels.combo_format, obs::COMBO_FORMAT_INT);
  ASSERT_EQ(channels.items.size(), 3u);
  EXPECT_EQ(channels.items[0].name, "#1 \xC2\xB7 Canal 1 (Juego)");
  EXPECT_EQ(channels.items[1].name, "#2 \xC2\xB7 Canal 2 (Discord)");
  EXPECT_EQ(channels.items[2].name, "#3 \xC2\xB7 Canal 3 (Micr\xC3\xB3" "fono)");
  EXPECT_EQ(std::get<long long>(channels.items[2].value), 3);
  delete props;
}

// After two senders are recorded, an audio source targeting a sender's IP offers exactly that
// sender's channels, labelled "#id" plus the channel name, with the id as value. An empty target
// offers the channels of the streaming sender, here the first.
TEST_F(SourcesTest, AnAudioSourceOffersTheChannelsOfTheSenderItNames) {
  auto state = hub();
  const auto now = SenderRegistry::Clock::now();
  DiscoveryBeacon first;
  first.device_id = "two-a";
  first.name = "Primera";
  first.ip = "10.30.0.1";
  first.streaming = true;
  first.channels = {AudioChannelInfo{1, "Juego A", AudioChannelKind::device_loopback, "", false, 1.0f},
                    AudioChannelInfo{2, "Discord A", AudioChannelKind::app_include, "", false, 1.0f}};
  DiscoveryBeacon second = first;
  second.device_id = "two-b";
  second.name = "Segunda";
  second.ip = "10.30.0.2";
  second.streaming = false;
  second.channels = {AudioChannelInfo{7, "Micro B", AudioChannelKind::mic, "", false, 1.0f}};
  // Both beacons are recorded at the same moment, so neither has expired when the pages are built.
  state->senders.record(first, "10.30.0.1", now);
  state->senders.record(second, "10.30.0.2", now);

  struct Case {
    const char* target;
    std::vector<std::pair<std::string, long long>> offered;
  };
  const Case cases[] = {
      {"10.30.0.2", {{"#7 \xC2\xB7 Micro B", 7}}},
      {"10.30.0.1", {{"#1 \xC2\xB7 Juego A", 1}, {"#2 \xC2\xB7 Discord A", 2}}},
      {"", {{"#1 \xC2\xB7 Juego A", 1}, {"#2 \xC2\xB7 Discord A", 2}}},  // "Automática": the one streaming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Source source{"KQ Audio - x", {}, {}, {}};
    Data settings;
    settings.values["peer_ip"] = std::string(c.target);
    settings.values["channel_id"] = 1LL;
    void* data = audio_source_info().create(&settings, &source);
    ASSERT_NE(data, nullptr);
    // With a live context, get_properties reads that context's target to decide whose channels to
    // list.
    obs::Properties* props = audio_source_info().get_properties(data);
    ASSERT_NE(props, nullptr);
    const obs::Property* channels = props->find("channel_id");
    ASSERT_NE(channels, nullptr);
    std::vector<std::pair<std::string, long long>> offered;
    for (const auto& item : channels->items) offered.emplace_back(item.name, std::get<long long>(item.value));
    EXPECT_EQ(offered, c.offered);
    delete props;
    audio_source_info().destroy(data);
  }

  // On an open page, choosing another sender puts that sender's channels in the list.
  obs::Properties* props = audio_source_info().get_properties(nullptr);
  ASSERT_NE(props, nullptr);
  // The peer list carries a modified callback. Given settings that name a sender, it rebuilds the
  // channel_id items inside the same Properties object and returns true so OBS redraws.
  obs::Property* peers = props->list[0].get();
  ASSERT_NE(peers->modified, nullptr);
  // The items are looked up again on each call because the callback replaces the channel list.
  auto offered = [&] {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& item : props->find("channel_id")->items) out.emplace_back(item.name, std::get<long long>(item.value));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("chosen on the page: ") + c.target);
    Data settings;
    settings.values["peer_ip"] = std::string(c.target);
    EXPECT_TRUE(peers->modified(props, peers, &settings));
    EXPECT_EQ(offered(), c.offered);
  }
  delete props;
}

TEST_F(SourcesTest, SendersAreListedByNameWithTheirNamesCleaned) {
  auto state = hub();
  const auto now = SenderRegistry::Clock::now();
  DiscoveryBeacon a;
  a.device_id = "list-a";
  a.name = "Zulu";
  a.ip = "10.20.0.1";
  DiscoveryBeacon b = a;
  b.device_id = "list-b";
  // The explicit length 17 keeps the embedded NUL and the bytes after it in the string.
  b.name = std::string("Bad\0Name\xE2\x80\xAE\xF3\xA0\x81\x81\r\n", 17) + std::string(5000, 'n');
  b.ip = "10.20.0.2";
  DiscoveryBeacon c = a;
  c.device_id = "list-c";
  c.name = "Alpha";
  c.ip = "10.20.0.3";
  for (const auto& beacon : {a, b, c}) state->senders.record(beacon, "10.9.9.9", now);

  obs::Properties* props = video_source_info().get_properties(nullptr);
  ASSERT_NE(props, nullptr);
  const obs::Property* list = props->find("peer_ip");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 4u);
  EXPECT_EQ(list->items[1].name, "Alpha (10.20.0.3)");
  EXPECT_EQ(std::get<std::string>(list->items[1].value), "10.20.0.3");
  EXPECT_EQ(list->items[2].name, "BadName " + std::string(56, 'n') + " (10.20.0.2)");
  EXPECT_EQ(list->items[3].name, "Zulu (10.20.0.1)");
  delete props;
  // Silent senders leave the list.
  EXPECT_TRUE(state->senders.snapshot(now + std::chrono::seconds(12)).empty());
}

// source_color_space picks the space OBS renders the source in from those offered. scRGB wins over
// extended 709 whatever their order, and extended 709 wins over sRGB. Anything else, including an
// empty list or sRGB 16F alone, gives plain sRGB.
TEST_F(SourcesTest, ColorSpaceChoice) {
  using obs::ColorSpace;
  struct Case {
    std::vector<ColorSpace> offered;
    ColorSpace chosen;
  } const cases[] = {
      {{}, obs::CS_SRGB},
      {{obs::CS_SRGB}, obs::CS_SRGB},
      {{obs::CS_SRGB_16F}, obs::CS_SRGB},
      {{obs::CS_709_EXTENDED, obs::CS_SRGB}, obs::CS_709_EXTENDED},
      {{obs::CS_709_EXTENDED, obs::CS_709_SCRGB}, obs::CS_709_SCRGB},
      {{obs::CS_709_SCRGB, obs::CS_709_EXTENDED}, obs::CS_709_SCRGB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_color_space(nullptr, c.offered.size(), c.offered.empty() ? nullptr : c.offered.data()),
              c.chosen);
  }
  const ColorSpace one = obs::CS_709_SCRGB;
  // The count decides, not the pointer: with a count of zero the one scRGB entry is ignored and
  // sRGB is chosen.
  EXPECT_EQ(source_color_space(nullptr, 0, &one), obs::CS_SRGB);
}

}  // namespace
}  // namespace kq
