// Discovery: which datagrams are taken in and how, the device list built from them, and the
// thread on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kq/proto/beacon.h"
#include "net/device_list.h"
#include "net/discovery.h"
#include "net_test_support.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using net_test::eventually;
using net_test::FakeNode;

// Builds a receiver beacon in which every field is fixed except id, name and address, so each test
// varies only what it checks; the codec list hevc then h264 is what the stored-peer checks compare
// against.
DiscoveryBeacon beacon_of(std::string id, std::string name, std::string ip) {
  DiscoveryBeacon b;
  b.proto = 1;
  b.device_id = std::move(id);
  b.name = std::move(name);
  b.os = "windows";
  b.role = PeerRole::receiver;
  b.ip = std::move(ip);
  b.control_port = 47921;
  b.media_port = 47922;
  b.return_port = 47923;
  b.codecs = {VideoCodec::hevc, VideoCodec::h264};
  b.hdr_capable = true;
  b.streaming = false;
  b.privacy = false;
  b.channels = {};
  b.version = "0.1.23";
  return b;
}

// Copies the text byte for byte into the buffer form that handle_discovery_datagram takes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Source address of a fed datagram; the parse result is dereferenced unchecked, so only valid IPv4
// text may be passed.
SocketAddress from(const char* ip) { return SocketAddress{*IpAddress::parse(ip), 47920}; }

// A report carrying every key; the dropped case with only two keys shows that all of them are
// required. peer_ip is empty here, yet the stored report holds the sender's address, so the
// handler fills it from the source.
const char* kReport =
    R"({"peer_ip":"","streaming":true,"recording":false,"fps":60.0,"avg_frame_ms":1.5,"dropped_frames":0,)"
    R"("total_stream_frames":10,"dropped_pct":0.0,"lagged_frames":0,"total_render_frames":10,"lagged_pct":0.0,)"
    R"("bitrate_kbps":6000.0,"congestion":0.0,"updated_ms_ago":0})";

// Feeds datagrams straight into handle_discovery_datagram with a fake node's environment, so no
// socket or thread is involved and time moves only when node_.advance is called.
class DiscoveryDatagrams : public ::testing::Test {
 protected:
  DiscoveryOutcome feed(std::string_view text, const char* source) {
    auto b = bytes_of(text);
    return handle_discovery_datagram(state_, env_, b, from(source));
  }
  DiscoveryOutcome feed_beacon(const DiscoveryBeacon& b, const char* source) {
    return feed(beacon_to_json(b), source);
  }
  // Looks the id up inside peers.with and returns the peer by value, so the result stays usable
  // after the registry changes; nullopt means the id was never stored or has left.
  std::optional<DiscoveredPeer> stored(const std::string& id) {
    return state_.peers.with([&](PeerRegistry& r) -> std::optional<DiscoveredPeer> {
      auto it = r.find(id);
      if (it == r.end()) return std::nullopt;
      return it->second.peer;
    });
  }
  // Declared before env_ because members are initialised in declaration order, so env_ is taken
  // from a node that is already built.
  FakeNode node_{"me", "Yo"};
  NetEnv env_ = node_.env();
  SharedState state_{net_test::loopback_network()};
};

TEST_F(DiscoveryDatagrams, AddressComesFromTheBeaconUnlessEmptyOrLoopback) {
  struct Case {
    const char* beacon_ip;
    const char* source;
    const char* stored_ip;
  };
  const Case cases[] = {
      {"", "192.168.1.20", "192.168.1.20"},
      {"127.0.0.1", "192.168.1.20", "192.168.1.20"},
      {"10.0.0.5", "192.168.1.20", "10.0.0.5"},
      {"127.0.0.2", "192.168.1.20", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beacon_ip);
    EXPECT_EQ(feed_beacon(beacon_of("pc-b", "PC B", c.beacon_ip), c.source), DiscoveryOutcome::peer_stored);
    auto peer = stored("pc-b");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ip, c.stored_ip);
    EXPECT_EQ(peer->name, "PC B");
    EXPECT_EQ(peer->role, PeerRole::receiver);
    EXPECT_EQ(peer->codecs, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
    EXPECT_FALSE(peer->paired);
    // Zero because the fake clock has not moved since the beacon arrived.
    EXPECT_EQ(peer->last_seen_ms, 0u);
  }
}

TEST_F(DiscoveryDatagrams, NamesFromTheNetworkAreKeptCleaned) {
  // The expected result is 64 characters, the 8 of "Sala [2J" plus 56 of the 5000 x's, so the name
  // is both filtered and capped.
  DiscoveryBeacon b = beacon_of("pc-b", "\xE2\x80\xAESala\xE3\x85\xA4\r\n\x1B[2J" + std::string(5000, 'x'), "10.0.0.5");
  // The explicit length 9 keeps the embedded null byte, which would otherwise end the literal
  // early; the stored name must still come out as the five letters.
  b.channels = {AudioChannelInfo{1, std::string("Jue\0go\xE2\x81\xA6", 9), AudioChannelKind::device_loopback, "", false, 1.0f}};
  ASSERT_EQ(feed_beacon(b, "10.0.0.5"), DiscoveryOutcome::peer_stored);
  auto peer = stored("pc-b");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "Sala [2J" + std::string(56, 'x'));
  ASSERT_EQ(peer->channels.size(), 1u);
  EXPECT_EQ(peer->channels[0].name, "Juego");
  // The page's device list shows what was kept.
  const std::vector<DiscoveredPeer> listed = list_peers(state_, env_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Sala [2J" + std::string(56, 'x'));
}

TEST_F(DiscoveryDatagrams, DroppedDatagrams) {
  // A target is set so that the report cases below are dropped for their content or sender alone,
  // not for lack of any target.
  node_.update_settings([](NetSettings& s) { s.target_peer_ip = "192.168.1.30"; });
  struct Case {
    const char* what;
    std::string text;
    const char* source;
  };
  // Each case is dropped for one reason: its source, the node's own id, text that is neither a
  // beacon nor a complete report, or a report from a sender that is neither the target nor paired.
  const Case cases[] = {
      {"public source", beacon_to_json(beacon_of("pc-b", "B", "")), "8.8.8.8"},
      {"shared address block", beacon_to_json(beacon_of("pc-b", "B", "")), "100.64.0.1"},
      {"own beacon", beacon_to_json(beacon_of("me", "Yo", "")), "192.168.1.20"},
      {"not a beacon", "hola", "192.168.1.20"},
      {"only the magic", "KQO1", "192.168.1.30"},
      {"report missing a key", R"(KQO1{"peer_ip":"","streaming":true})", "192.168.1.30"},
      {"report from an unknown computer", std::string("KQO1") + kReport, "192.168.1.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(feed(c.text, c.source), DiscoveryOutcome::dropped);
  }
  // Dropping leaves no trace: neither a peer nor a report is written.
  EXPECT_TRUE(state_.peers.get().empty());
  EXPECT_FALSE(state_.remote_obs.get().has_value());
}

TEST_F(DiscoveryDatagrams, ObsReportFromTheTargetPeerOrAPairedDevice) {
  node_.update_settings([](NetSettings& s) { s.target_peer_ip = "192.168.1.30"; });
  node_.set_paired(PairedStore{{{"obs-pc", "OBS", "10.1.1.1", std::string(48, 'a'), 1}}});
  // Each source overwrites the single stored report, and peer_ip then matches that source.
  for (const char* source : {"192.168.1.30", "10.1.1.1"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(feed(std::string("KQO1") + kReport, source), DiscoveryOutcome::obs_report_stored);
    auto remote = state_.remote_obs.get();
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->report.peer_ip, source);
    EXPECT_TRUE(remote->report.streaming);
    EXPECT_EQ(remote->report.bitrate_kbps, 6000.0f);
  }
}

TEST_F(DiscoveryDatagrams, SameIdReplacesAndOtherIdsAddUpToTheCap) {
  // Two beacons with one id leave one entry holding the later name, and a third id adds a second
  // entry.
  feed_beacon(beacon_of("pc-b", "Primero", ""), "192.168.1.20");
  feed_beacon(beacon_of("pc-b", "Segundo", ""), "192.168.1.20");
  feed_beacon(beacon_of("pc-c", "Otro", ""), "192.168.1.20");
  EXPECT_EQ(state_.peers.get().size(), 2u);
  EXPECT_EQ(stored("pc-b")->name, "Segundo");

  // 400 distinct ids overflow the registry; once it is full, new strangers are turned away rather
  // than evicting entries already held.
  for (int i = 0; i < 400; ++i) feed_beacon(beacon_of("x" + std::to_string(i), "X", ""), "192.168.1.21");
  EXPECT_EQ(state_.peers.get().size(), kMaxDiscoveredPeers);
  EXPECT_TRUE(stored("pc-b").has_value()) << "known devices keep their place";
  // Once the flood goes stale, new devices are taken in again.
  node_.advance(9s);
  EXPECT_EQ(feed_beacon(beacon_of("late", "Tarde", ""), "192.168.1.22"), DiscoveryOutcome::peer_stored);
}

TEST_F(DiscoveryDatagrams, SquattedRegistryStillTakesInThePairedSenderAndTheTarget) {
  // One device is paired under its own id and one under an "ip-" id that names its address; both
  // must get in by their source address.
  node_.set_paired(PairedStore{{{"pc-real", "Real", "192.168.1.50", std::string(48, 'a'), 1},
                                {"ip-192.168.1.60", "192.168.1.60", "192.168.1.60", std::string(48, 'b'), 1}}});
  node_.update_settings([](NetSettings& s) { s.target_peer_ip = "192.168.1.70"; });
  // Fake ids fill the registry and keep refreshing (every 2 s, as the probe did).
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < static_cast<int>(kMaxDiscoveredPeers); ++i) {
      feed_beacon(beacon_of("fake" + std::to_string(i), "Falso", ""), "192.168.1.99");
    }
    // Three rounds at 2 s each end at 6 s with every fake just refreshed, so none is stale when
    // the cases run.
    node_.advance(2s);
  }
  ASSERT_EQ(state_.peers.get().size(), kMaxDiscoveredPeers);
  struct Case {
    const char* what;
    const char* id;
    const char* beacon_ip;
    const char* source;
    DiscoveryOutcome outcome;
  };
  // Only the source address decides: a paired id from another address, or a beacon naming the
  // target's address sent from elsewhere, is dropped, while the paired and target addresses get in
  // whatever id they carry.
  const Case cases[] = {
      {"stranger", "new-stranger", "", "192.168.1.98", DiscoveryOutcome::dropped},
      {"paired id from another address", "pc-real", "", "192.168.1.52", DiscoveryOutcome::dropped},
      {"paired by address", "pc-real", "", "192.168.1.50", DiscoveryOutcome::peer_stored},
      {"paired by address, other id", "pc-60", "", "192.168.1.60", DiscoveryOutcome::peer_stored},
      {"claiming the target peer's address", "pc-fake", "192.168.1.70", "192.168.1.97", DiscoveryOutcome::dropped},
      {"target peer", "pc-70", "192.168.1.70", "192.168.1.70", DiscoveryOutcome::peer_stored},
      {"stranger claiming nothing", "another", "192.168.1.71", "192.168.1.97", DiscoveryOutcome::dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(feed_beacon(beacon_of(c.id, c.id, c.beacon_ip), c.source), c.outcome);
    // The size stays at the cap, so each admitted entry displaced a fake one.
    EXPECT_EQ(state_.peers.get().size(), kMaxDiscoveredPeers) << "strangers gave way";
  }
  // The squatters keep refreshing, but the reserved entries stay in the listed devices.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < static_cast<int>(kMaxDiscoveredPeers); ++i) {
      feed_beacon(beacon_of("fake" + std::to_string(i), "Falso", ""), "192.168.1.99");
    }
    // Three more rounds move the clock to 12 s; pc-real is refreshed every round, while pc-60 and
    // pc-70 were last seen at 6 s.
    feed_beacon(beacon_of("pc-real", "Real", ""), "192.168.1.50");
    node_.advance(2s);
  }
  const auto listed = list_peers(state_, env_);
  auto find = [&](const std::string& id) {
    return std::find_if(listed.begin(), listed.end(), [&](const DiscoveredPeer& p) { return p.device_id == id; });
  };
  ASSERT_NE(find("pc-real"), listed.end());
  EXPECT_TRUE(find("pc-real")->paired);
  EXPECT_NE(find("pc-60"), listed.end()) << "not refreshed for 6 s, still within the 8 s";
  EXPECT_NE(find("pc-70"), listed.end());
}

// A stream of ever-new ids (as from a hostile host, some claiming the paired device's address
// in their "ip" field) that fills the registry before the real senders start: an unpaired sender
// and the paired one, each beaconing every 1.2 s, are listed every time.
TEST_F(DiscoveryDatagrams, EverNewIdsNeverPushOutSendersThatBeaconEverySecond) {
  node_.set_paired(PairedStore{{{"pc-paired", "Emparejado", "192.168.1.50", std::string(48, 'a'), 1}}});
  // Counts every fake id sent, so each call to flood uses ids never seen before.
  int fake = 0;
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i, ++fake) {
      // Even ids claim the paired device's address inside the beacon but are sent from .99, so the
      // claim alone must not admit them.
      const char* claimed = fake % 2 == 0 ? "192.168.1.50" : "";
      feed_beacon(beacon_of("fake" + std::to_string(fake), "Falso", claimed), "192.168.1.99");
    }
  };
  flood(static_cast<int>(kMaxDiscoveredPeers));  // full before the senders start
  int listed_unpaired = 0, listed_paired = 0;
  // The senders beacon whenever step is a multiple of 12, that is every 1.2 s; 60 fakes per step
  // makes 600 new ids a second.
  for (int step = 0; step < 180; ++step) {  // 18 s in steps of 100 ms, 60 new ids a step
    if (step % 12 == 0) {
      feed_beacon(beacon_of("pc-unpaired", "Sala", ""), "192.168.1.30");
      feed_beacon(beacon_of("pc-paired", "Emparejado", ""), "192.168.1.50");
    }
    flood(60);
    node_.advance(100ms);
    // The list is checked at steps 30, 40 and so on to 170, 15 times in all, from 3 s in, once
    // both senders have beaconed several times.
    if (step >= 30 && step % 10 == 0) {  // 15 looks at the list, once a second
      const auto listed = list_peers(state_, env_);
      for (const auto& p : listed) {
        listed_unpaired += p.device_id == "pc-unpaired";
        listed_paired += p.device_id == "pc-paired";
      }
      EXPECT_LE(listed.size(), kMaxDiscoveredPeers);
    }
  }
  // Each sender is present in all 15 lists.
  EXPECT_EQ(listed_unpaired, 15);
  EXPECT_EQ(listed_paired, 15);
}

TEST(BeaconDatagram, LongChannelListsAreLeftOffFromTheEndToFitWhatReceiversRead) {
  DiscoveryBeacon beacon = beacon_of("pc-a", std::string(64, 'n'), "192.168.1.20");
  // 200 channels with names of over 300 characters each are far beyond what one datagram can
  // carry.
  for (std::uint16_t i = 1; i <= 200; ++i) {
    beacon.channels.push_back({i, "Canal " + std::string(300, 'c'), AudioChannelKind::app_include, "a.exe", false, 1.0f});
  }
  auto text = beacon_datagram(beacon);
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kMaxBeaconBytes);
  auto read = beacon_from_json(*text);
  ASSERT_TRUE(read.ok());
  ASSERT_GT(read->channels.size(), 10u);
  ASSERT_LT(read->channels.size(), 200u);
  // Ids start at 1, so a last id equal to the count means the kept channels are ids 1 to n, in
  // order and without gaps.
  EXPECT_EQ(read->channels.back().id, read->channels.size()) << "the first channels, in order";
  // Room for one more channel would have been taken.
  beacon.channels.resize(read->channels.size() + 1);
  EXPECT_GT(beacon_to_json(beacon).size(), kMaxBeaconBytes);
  // A short list goes out whole; a beacon too long without any channel does not go out.
  beacon.channels.resize(3);
  // When everything fits, the datagram text is exactly the plain JSON.
  EXPECT_EQ(beacon_datagram(beacon), beacon_to_json(beacon));
  beacon.channels.clear();
  beacon.name = std::string(9000, 'n');
  // Without channels there is nothing left to cut, so a 9000-character name gives no datagram at
  // all.
  EXPECT_FALSE(beacon_datagram(beacon).has_value());
}

TEST_F(DiscoveryDatagrams, BeaconCarriesSettingsStateAndChannels) {
  node_.update_settings([](NetSettings& s) {
    s.device_name = "Gamer";
    s.role = PeerRole::both;
  });
  state_.streaming = true;
  state_.privacy = true;
  // The name and role come from the node's settings and the streaming and privacy flags from the
  // shared state, as the assignments above show.
  DiscoveryBeacon b = build_beacon(state_, env_);
  EXPECT_EQ(b.device_id, "me");
  EXPECT_EQ(b.name, "Gamer");
  EXPECT_EQ(b.role, PeerRole::both);
  EXPECT_EQ(b.ip, "127.0.0.1");
  EXPECT_EQ(b.codecs, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
  EXPECT_TRUE(b.streaming);
  EXPECT_TRUE(b.privacy);
  EXPECT_EQ(b.channels.size(), 1u);
  EXPECT_EQ(b.version, "0.1.23");
  // Each build tells the truth about itself.
#ifdef _WIN32
  EXPECT_TRUE(b.hdr_capable);
  EXPECT_EQ(b.os, "windows");
#else
  EXPECT_FALSE(b.hdr_capable);
  EXPECT_EQ(b.os, "linux");
#endif
  EXPECT_EQ(b.control_port, 47921);
}

TEST(DeviceList, StaleEntriesSortingPairedAndAge) {
  // Uses insert_peer and the list_peers overload that takes the paired list and the time directly,
  // so every age is exact.
  SharedState state(net_test::loopback_network());
  auto now = MonotonicClock::now();
  auto put = [&](std::string id, std::string name, MonotonicClock::duration age) {
    DiscoveredPeer p;
    p.device_id = id;
    p.name = std::move(name);
    state.peers.with([&](PeerRegistry& r) { return insert_peer(r, p, now - age); });
  };
  put("a", "Sala 2", 7900ms);
  put("b", "Sala", 1234ms);
  put("c", "PC-a", 0ms);
  put("d", "PC-B", 8000ms);
  put("e", "Futuro", -5s);  // an instant ahead of now stays, age 0
  // Id c is paired by id; no stored peer has the id of the "ip-" entry, so that entry pairs
  // nothing here.
  std::vector<PairedDevice> paired{{"c", "x", "1.2.3.4", "", 0}, {"ip-192.168.1.5", "y", "192.168.1.5", "", 0}};
  auto list = list_peers(state, paired, now);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.name);
  // The list is ordered by name; the 8000 ms entry is gone and the future one shows age 0.
  EXPECT_EQ(names, (std::vector<std::string>{"Futuro", "PC-a", "Sala", "Sala 2"}));
  EXPECT_EQ(list[1].paired, true);
  EXPECT_EQ(list[2].paired, false);
  EXPECT_EQ(list[2].last_seen_ms, 1234u);
  EXPECT_EQ(list[3].last_seen_ms, 7900u);
  EXPECT_EQ(list[0].last_seen_ms, 0u);
  // Listing removed d: 7900 ms stays while 8000 ms does not, so an entry leaves once it is 8.0 s
  // old.
  EXPECT_EQ(state.peers.get().size(), 4u) << "the 8.0 s old entry left the registry";

  put("f", "PC-B", 0ms);
  list = list_peers(state, paired, now);
  // Names compare byte by byte, so "PC-B" ('B' is 0x42) sorts before "PC-a" ('a' is 0x61).
  EXPECT_EQ(list[1].name, "PC-B") << "upper-case letters sort before lower-case ones";
}

TEST(DeviceList, PeerJsonKeysInFieldOrder) {
  DiscoveredPeer p;
  p.device_id = "id";
  p.name = "N";
  p.os = "windows";
  p.ip = "10.0.0.1";
  p.role = PeerRole::receiver;
  p.codecs = {VideoCodec::av1};
  p.version = "0.1.23";
  p.paired = true;
  p.last_seen_ms = 1234;
  // The compact text pins both the key order and the defaults: streaming false, hdr_capable false
  // and an empty channel list.
  EXPECT_EQ(to_json_compact(discovered_peer_to_json(p)),
            R"({"device_id":"id","name":"N","os":"windows","ip":"10.0.0.1","role":"receiver","streaming":false,)"
            R"("hdr_capable":false,"codecs":["av1"],"channels":[],"version":"0.1.23","paired":true,"last_seen_ms":1234})");
}

// The thread itself on loopback: beacons go only to a loopback address the test names.
TEST(DiscoveryLoop, AnnouncesAndHearsOnLoopback) {
  const std::uint16_t port = net_test::free_udp_port();
  FakeNode node("me", "Yo");
  NetEnv env = node.env();
  env.ports.discovery = port;
  // Port 0 lets the system choose; the 3 s timeout bounds each receive, so a missing beacon fails
  // the test instead of hanging it.
  auto listener = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(listener.ok());
  (void)listener->set_receive_timeout(3s);
  // The beacons go only to the listener's address.
  env.beacon_destinations = {*listener->local_address()};
  auto state = std::make_shared<SharedState>(net_test::loopback_network());
  std::atomic<bool> stop{false};
  // stop and state are captured by reference, so the thread must be joined before the test
  // returns.
  std::thread t([&] { discovery_loop(state, env, &stop); });

  std::vector<std::uint8_t> buffer(8192);
  auto got = listener->receive_from(buffer);
  ASSERT_TRUE(got.ok());
  auto beacon = beacon_from_json(std::string_view(reinterpret_cast<char*>(buffer.data()), got->size));
  ASSERT_TRUE(beacon.ok());
  EXPECT_EQ(beacon->device_id, "me");
  auto start = std::chrono::steady_clock::now();
  // A second beacon arriving at least 1 s after the first shows the beacons are spaced, not sent
  // in a burst.
  ASSERT_TRUE(listener->receive_from(buffer).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms) << "beacons are spaced about 1.2 s apart";

  auto sender = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  // Sent to the loop's discovery port; eventually keeps polling until the loop has stored pc-b, or
  // gives up.
  ASSERT_TRUE(sender->send_to(beacon_to_json(beacon_of("pc-b", "PC B", "")),
                              SocketAddress{IpAddress::loopback_v4(), port}).ok());
  EXPECT_TRUE(eventually([&] { return state->peers.get().count("pc-b") == 1; }));
  stop = true;
  t.join();
}

TEST(DiscoveryLoop, PortInUseIsLogged) {
  auto holder = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(holder.ok());
  FakeNode node("me", "Yo");
  NetEnv env = node.env();
  // The port is already held, so the loop's bind fails; called without a stop flag, it returns
  // once it has logged.
  env.ports.discovery = holder->local_address()->port;
  discovery_loop(std::make_shared<SharedState>(net_test::loopback_network()), env);
  ASSERT_EQ(node.log().size(), 1u);
  // rfind at position 0 checks that the single line starts with the expected prefix, port number
  // and colon; the rest of the message is not checked.
  EXPECT_EQ(node.log()[0].rfind("[RED] No se pudo abrir UDP " + std::to_string(env.ports.discovery) + ": ", 0), 0u);
}

}  // namespace
}  // namespace kq
