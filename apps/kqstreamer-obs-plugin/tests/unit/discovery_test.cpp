/*
 * Tests that discovery datagrams fill the hub's sender registry. Each test builds beacons with
 * sample, serialises them with beacon_to_json, turns the text into bytes with bytes_of, and hands
 * them to handle_discovery_datagram along with a source address. It then reads the outcome through
 * sender_choices, channel_list_for or the registry snapshot. The fixture gives every test a fresh
 * HubState, so nothing carries over between tests.
 */
#include "receive/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hub/hub.h"
#include "kq/proto/beacon.h"
#include "receive/sender_directory.h"

namespace kq {
namespace {

// The span views the string's own storage without copying, so the string must outlive it; in the
// calls below it is a temporary that lasts until the end of the call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Channels default to none, so a beacon built without them exercises the fallback to
// default_channel_choices.
DiscoveryBeacon sample(std::string id, std::string name, std::string ip, PeerRole role, bool streaming,
                       std::vector<AudioChannelInfo> channels = {}) {
  DiscoveryBeacon b;
  b.device_id = std::move(id);
  b.name = std::move(name);
  b.ip = std::move(ip);
  b.role = role;
  b.streaming = streaming;
  b.channels = std::move(channels);
  b.version = "0.1.23";
  return b;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A hub of its own for each test: the registry starts empty.
  HubState state_;
};

// Of the five datagrams, only the bare beacon and the beacon with a trailing newline are accepted;
// the prefixed non-beacon text, the beacon followed by junk and the empty datagram leave no entry.
TEST_F(DiscoveryTest, BeaconsEnterTheRegistryAndOtherDatagramsDoNot) {
  const IpAddress from = *IpAddress::parse("192.168.1.40");
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(sample("d1", "Gamer", "", PeerRole::sender, true))), from);
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(sample("d2", "Other", "10.0.0.2", PeerRole::both, false)) + "\n"), from);
  handle_discovery_datagram(state_, bytes_of("KQO1{\"peer_ip\":\"\"}"), from);
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(sample("d3", "X", "", PeerRole::sender, true)) + "x"), from);
  handle_discovery_datagram(state_, bytes_of(""), from);
  const auto choices = sender_choices(state_);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].name, "Gamer");
  // The first beacon's ip field is empty, so its listed address comes from the datagram source,
  // while the second beacon keeps its own ip field.
  EXPECT_EQ(choices[0].ip, "192.168.1.40");
  EXPECT_TRUE(choices[0].streaming);
  EXPECT_EQ(choices[1].ip, "10.0.0.2");
}

TEST_F(DiscoveryTest, NamesFromTheNetworkAreKeptCleaned) {
  const IpAddress from = *IpAddress::parse("192.168.1.40");
  // The name mixes non-printing bytes, an embedded NUL and a line break with 5000 padding
  // characters; the test expects those bytes dropped, the break left as one space and the result
  // cut to 64 characters ("Gamer " plus 58).
  DiscoveryBeacon b = sample("d1", std::string("\xE2\x80\xAEGa\0m\xC2\xAD" "er\r\n", 13) + std::string(5000, 'x'), "",
                             PeerRole::sender, true,
                             {AudioChannelInfo{4, "\xE2\x81\xA6Voz\x1B[0m", AudioChannelKind::mic, "", false, 1.0f}});
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(b)), from);
  const auto choices = sender_choices(state_);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].name, "Gamer " + std::string(58, 'x'));
  const auto channels = channel_list_for(state_, "192.168.1.40");
  ASSERT_EQ(channels.size(), 1u);
  // Only the non-printing bytes leave the channel name; the printable "[0m" stays.
  EXPECT_EQ(channels[0].name, "Voz[0m");
}

TEST_F(DiscoveryTest, TheChosenSenderIsKnownByTheDatagramsSourceNotByTheBeaconsIpField) {
  state_.selected_peer.set_if_different("192.168.1.50");
  // Squatters heard twice fill the registry: strangers find no place.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < SenderRegistry::kMaxSenders; ++i) {
      handle_discovery_datagram(
          state_, bytes_of(beacon_to_json(sample("fake" + std::to_string(i), "Falso", "", PeerRole::sender, true))),
          *IpAddress::parse("192.168.1.99"));
    }
  }
  auto listed = [&](const char* id) {
    const auto list = state_.senders.snapshot();
    return std::any_of(list.begin(), list.end(), [&](const DiscoveryBeacon& b) { return b.device_id == id; });
  };
  // A fake that claims the chosen sender's address in its "ip" field is a stranger.
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(sample("claims", "X", "192.168.1.50", PeerRole::sender, true))),
                            *IpAddress::parse("192.168.1.98"));
  EXPECT_FALSE(listed("claims"));
  // The chosen sender itself takes a squatter's place.
  handle_discovery_datagram(state_, bytes_of(beacon_to_json(sample("real", "Real", "", PeerRole::sender, true))),
                            *IpAddress::parse("192.168.1.50"));
  EXPECT_TRUE(listed("real"));
  // Admitting the chosen sender replaces an existing entry instead of growing the registry, so the
  // size stays at kMaxSenders.
  EXPECT_EQ(state_.senders.size(), SenderRegistry::kMaxSenders);
}

TEST_F(DiscoveryTest, AutomaticChannelListPrefersStreamingThenSendersThenAny) {
  const IpAddress from = *IpAddress::parse("10.0.0.1");
  const std::vector<AudioChannelInfo> rx{{9, "Receptor", AudioChannelKind::mic, "", false, 1.0f}};
  const std::vector<AudioChannelInfo> tx{{5, "Juego", AudioChannelKind::app_include, "g.exe", false, 1.0f}};
  const std::vector<AudioChannelInfo> live{{6, "En vivo", AudioChannelKind::app_include, "l.exe", false, 1.0f}};
  auto add = [&](const DiscoveryBeacon& b) { handle_discovery_datagram(state_, bytes_of(beacon_to_json(b)), from); };

  // Each add moves the automatic pick up a tier: a pure receiver is used only while nothing else
  // has channels, a sender-only peer then beats it, and a streaming peer beats both.
  add(sample("r", "A receiver", "10.0.0.3", PeerRole::receiver, false, rx));
  EXPECT_EQ(channel_list_for(state_, "").at(0).id, 9);  // only any sender with channels
  add(sample("s", "B sender", "10.0.0.4", PeerRole::sender, false, tx));
  EXPECT_EQ(channel_list_for(state_, "").at(0).id, 5);  // a sender that is not a receiver
  add(sample("l", "C live", "10.0.0.5", PeerRole::both, true, live));
  EXPECT_EQ(channel_list_for(state_, "").at(0).id, 6);  // the one that streams

  // A non-empty address selects that sender's own channels regardless of the automatic preference.
  EXPECT_EQ(channel_list_for(state_, "10.0.0.3").at(0).name, "Receptor");
  add(sample("e", "D empty", "10.0.0.6", PeerRole::sender, true));
  // A known sender without channels and an unknown address both fall back to the default choices.
  EXPECT_EQ(channel_list_for(state_, "10.0.0.6"), default_channel_choices());
  EXPECT_EQ(channel_list_for(state_, "10.9.9.9"), default_channel_choices());
}

}  // namespace
}  // namespace kq
