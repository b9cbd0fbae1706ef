// Two instances of the network core in one process, inside a private network namespace of
// this test: they find each other by their multicast and broadcast beacons, pair with the PIN,
// authenticate with the token and use the control connection.
#include <gtest/gtest.h>

#include <thread>

#include "kq/net/private_netns_gtest.h"
#include "net/control_channel.h"
#include "net/control_server.h"
#include "net/device_list.h"
#include "net/discovery.h"
#include "net/obs_link.h"
#include "net/pairing_client.h"
#include "net_test_support.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using net_test::eventually;
using net_test::FakeNode;

// One running instance: discovery, control server and status listener on its own ports.
struct Instance {
  Instance(const std::string& id, const std::string& name, const std::string& pin, std::uint16_t control_port,
           std::uint16_t peer_control_port, const std::function<void(NetSettings&)>& setup = {})
      : node(id, name, pin) {
    if (setup) node.update_settings(setup);  // before the first beacon leaves
    env = node.env();
    env.bind_address = IpAddress::any_v4();
    env.ports.discovery = kDiscoveryPort;
    env.ports.control = control_port;
    env.ports.obs_ipc = 0;
    env.peer_ports.control = peer_control_port;
    env.multicast_group = IpAddress::v4(239, 255, 77, 89);
    env.beacon_destinations = default_beacon_destinations(kDiscoveryPort);
    state = std::make_shared<SharedState>(net_test::loopback_network());
    auto server = ControlServer::bind(state, env);
    EXPECT_TRUE(server.ok());
    control = std::move(*server);
    threads.emplace_back([this] { discovery_loop(state, env, &stop); });
    threads.emplace_back([this] { control->serve(&stop); });
    threads.emplace_back([this] { obs_ipc_server(state, env, &stop); });
  }
  ~Instance() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  bool sees(const std::string& device_id) {
    for (const auto& p : list_peers(*state, env)) {
      if (p.device_id == device_id) return true;
    }
    return false;
  }

  FakeNode node;
  NetEnv env;
  std::shared_ptr<SharedState> state;
  std::unique_ptr<ControlServer> control;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

TcpStream connect_to(std::uint16_t port) {
  auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), port}, 2000ms);
  EXPECT_TRUE(s.ok());
  (void)s->set_receive_timeout(3000ms);
  return std::move(*s);
}

ControlMsg ask(TcpStream& s, const ControlMsg& msg) {
  EXPECT_TRUE(send_control_msg(s, msg).ok());
  auto answer = receive_control_msg(s);
  EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error_text());
  return answer.ok() ? *answer : ControlMsg{ControlMsg::Pong{0}};
}

TEST(NetEndToEnd, DiscoverPairAuthenticateAndControl) {
  KQ_RUN_IN_PRIVATE_NETNS();
  Instance a("pc-a", "Gamer", "4321", 47921, 47931);
  Instance b("pc-b", "Streaming", "8765", 47931, 47921, [](NetSettings& s) {
    s.role = PeerRole::receiver;
    s.return_audio_enabled = true;
  });

  // Discovery, both ways, by the beacons sent to the group and the broadcast address.
  ASSERT_TRUE(eventually([&] { return a.sees("pc-b") && b.sees("pc-a"); }, 8000ms));
  auto seen_by_a = list_peers(*a.state, a.env);
  ASSERT_EQ(seen_by_a.size(), 1u) << "an instance never lists itself";
  EXPECT_EQ(seen_by_a[0].name, "Streaming");
  EXPECT_EQ(seen_by_a[0].ip, "127.0.0.1");
  EXPECT_EQ(seen_by_a[0].role, PeerRole::receiver);
  EXPECT_FALSE(seen_by_a[0].paired);

  // B pairs with A: a wrong PIN first, then the right one.
  auto wrong = pair_with_receiver("127.0.0.1", "0000", *b.state, b.env);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error_text(), "PIN incorrecto");
  auto paired = pair_with_receiver("127.0.0.1", "4321", *b.state, b.env);
  ASSERT_TRUE(paired.ok()) << paired.error_text();
  EXPECT_EQ(*paired, "Emparejado correctamente con Gamer (127.0.0.1).");
  ASSERT_EQ(b.node.paired().devices.size(), 1u);
  const PairedDevice a_in_b = b.node.paired().devices[0];
  EXPECT_EQ(a_in_b.device_id, "pc-a");
  EXPECT_EQ(b.node.settings().target_peer_ip, "127.0.0.1");
  ASSERT_EQ(a.node.paired().devices.size(), 1u);
  EXPECT_EQ(a.node.paired().devices[0].device_id, "pc-b");
  EXPECT_EQ(a.node.paired().devices[0].token, a_in_b.token);
  EXPECT_TRUE(eventually([&] { return a.state->return_audio_target.get() == std::optional<std::string>("127.0.0.1:47923"); }));
  EXPECT_TRUE(eventually([&] { return list_peers(*a.state, a.env).at(0).paired; }));
  EXPECT_EQ(a.node.count_log("[CONTROL] PIN incorrecto de Streaming (pc-b) @ 127.0.0.1"), 1u);

  // B authenticates on A with the stored token and becomes a media destination.
  TcpStream s = connect_to(a.env.ports.control);
  auto refused = ask(s, ControlMsg::Auth{"pc-b", std::string(48, '0'), 5000, 0});
  ASSERT_NE(refused.get_if<ControlMsg::AuthResult>(), nullptr);
  EXPECT_FALSE(std::get<ControlMsg::AuthResult>(refused.value).ok);
  auto accepted = ask(s, ControlMsg::Auth{"pc-b", a_in_b.token, 5000, 0});
  ASSERT_NE(accepted.get_if<ControlMsg::AuthResult>(), nullptr);
  EXPECT_TRUE(std::get<ControlMsg::AuthResult>(accepted.value).ok);
  auto channels = receive_control_msg(s);
  ASSERT_TRUE(channels.ok());
  ASSERT_NE((*channels).get_if<ControlMsg::ChannelList>(), nullptr);
  EXPECT_EQ(std::get<ControlMsg::ChannelList>((*channels).value).channels.size(), 1u);
  EXPECT_EQ(a.state->media_destinations.get(), (std::vector<SocketAddress>{{IpAddress::loopback_v4(), 5000}}));

  // Key frame, return audio off and on again on another port, ping.
  EXPECT_FALSE(a.state->take_keyframe_request());
  ASSERT_TRUE(send_control_msg(s, ControlMsg::RequestKeyframe{}).ok());
  EXPECT_TRUE(eventually([&] { return a.state->keyframe_request.load(); }));
  ASSERT_TRUE(send_control_msg(s, ControlMsg::ReturnAudioToggle{false, 0}).ok());
  EXPECT_TRUE(eventually([&] { return !a.state->return_audio_target.get().has_value(); }));
  ASSERT_TRUE(send_control_msg(s, ControlMsg::ReturnAudioToggle{true, 6000}).ok());
  EXPECT_TRUE(eventually([&] { return a.state->return_audio_target.get() == std::optional<std::string>("127.0.0.1:6000"); }));
  auto pong = ask(s, ControlMsg::Ping{987654321});
  ASSERT_NE(pong.get_if<ControlMsg::Pong>(), nullptr);
  EXPECT_EQ(std::get<ControlMsg::Pong>(pong.value).ts_us, 987654321u);

  // A later change of B's return-audio setting reaches A on a connection authenticated with
  // the stored token (pairing told A only once).
  b.node.update_settings([](NetSettings& ns) { ns.return_audio_enabled = false; });
  ASSERT_TRUE(announce_return_audio(b.env).ok());
  EXPECT_TRUE(eventually([&] { return !a.state->return_audio_target.get().has_value(); }));
  b.node.update_settings([](NetSettings& ns) { ns.return_audio_enabled = true; });
  ASSERT_TRUE(announce_return_audio(b.env).ok());
  EXPECT_TRUE(eventually([&] { return a.state->return_audio_target.get() == std::optional<std::string>("127.0.0.1:47923"); }));
  b.node.update_settings([](NetSettings& ns) { ns.target_peer_ip = "127.0.0.2"; });
  auto unpaired = announce_return_audio(b.env);
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error_text(), "127.0.0.2 no está emparejado");
  b.node.update_settings([](NetSettings& ns) { ns.target_peer_ip = "127.0.0.1"; });

  // OBS figures from the paired computer reach A's discovery port and are kept.
  // Both instances share the discovery port here, so a unicast datagram would reach only one
  // of them; the report goes as a broadcast, which both receive.
  auto obs = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  ASSERT_TRUE(obs.ok());
  ASSERT_TRUE(obs->set_broadcast(true).ok());
  std::string report =
      "KQO1{\"peer_ip\":\"\",\"streaming\":true,\"recording\":true,\"fps\":60.0,\"avg_frame_ms\":1.0,"
      "\"dropped_frames\":0,\"total_stream_frames\":1,\"dropped_pct\":0.0,\"lagged_frames\":0,"
      "\"total_render_frames\":1,\"lagged_pct\":0.0,\"bitrate_kbps\":8000.0,\"congestion\":0.0,\"updated_ms_ago\":0}";
  ASSERT_TRUE(obs->send_to(report, SocketAddress{IpAddress::v4(255, 255, 255, 255), kDiscoveryPort}).ok());
  EXPECT_TRUE(eventually([&] { return a.state->remote_obs.get().has_value(); }));

  // A burst of wrong PINs from one address is throttled: after ten failures even the right PIN
  // is refused.
  // One failure so far; seven more through the pairing client, two on a raw connection.
  for (int i = 0; i < 7; ++i) {
    auto r = pair_with_receiver("127.0.0.1", "1111", *b.state, b.env);
    ASSERT_FALSE(r.ok());
  }
  TcpStream burst = connect_to(a.env.ports.control);
  auto hello = ask(burst, ControlMsg::Hello{"pc-x", "X", "windows", PeerRole::sender, "0.1.23"});
  ASSERT_NE(hello.get_if<ControlMsg::PairChallenge>(), nullptr);
  const std::string nonce = std::get<ControlMsg::PairChallenge>(hello.value).nonce;
  int refused_wrong = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = ask(burst, ControlMsg::PairRequest{"pc-x", "X", pin_proof("2222", nonce, "pc-x")});
    refused_wrong += r.get_if<ControlMsg::PairResponse>() != nullptr && !std::get<ControlMsg::PairResponse>(r.value).ok;
  }
  EXPECT_EQ(refused_wrong, 2);
  auto blocked = ask(burst, ControlMsg::PairRequest{"pc-x", "X", pin_proof("4321", nonce, "pc-x")});
  ASSERT_NE(blocked.get_if<ControlMsg::PairResponse>(), nullptr);
  EXPECT_FALSE(std::get<ControlMsg::PairResponse>(blocked.value).ok);
  EXPECT_EQ(std::get<ControlMsg::PairResponse>(blocked.value).error, kPairingBlockedText);
  EXPECT_EQ(a.node.paired().devices.size(), 1u);
  EXPECT_GE(a.node.count_log("[CONTROL] 127.0.0.1 no podrá emparejarse"), 1u);
}

}  // namespace
}  // namespace kq
