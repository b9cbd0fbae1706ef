// The pairing client against a real control server on loopback, and against scripted servers.
#include <gtest/gtest.h>

#include <thread>

#include "net/control_channel.h"
#include "net/control_server.h"
#include "net/pairing_client.h"
#include "net_test_support.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using net_test::eventually;
using net_test::FakeNode;

// The remote node pc-a with PIN 4321 runs a real control server on a system-chosen port. The local
// env points its peer control port there and uses 47923 as its return-audio port, which is the
// port the tests expect the remote to record.
class PairingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetEnv server_env = remote_.env();
    server_env.ports.control = 0;
    auto server = ControlServer::bind(remote_state_, server_env);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->serve(&stop_); });
    env_ = local_.env();
    env_.peer_ports.control = server_->port();
    env_.ports.return_audio = 47923;
  }
  void TearDown() override {
    stop_ = true;
    thread_.join();
  }

  FakeNode local_{"pc-b", "PC B"};
  FakeNode remote_{"pc-a", "PC A", "4321"};
  NetEnv env_;
  // The local state is held by value because pair_with_receiver takes a reference; only the remote
  // state is shared with the server thread.
  SharedState state_{net_test::loopback_network()};
  std::shared_ptr<SharedState> remote_state_ = std::make_shared<SharedState>(net_test::loopback_network());
  std::unique_ptr<ControlServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An empty string, a host name, an out-of-range octet, an address with a port, and IPv6 link-local
// are all refused as "IP inválida". The remote log never shows "Saludo", so no connection was
// opened.
TEST_F(PairingClientTest, InvalidAddressesNeedNoNetwork) {
  for (const char* ip : {"", "pc-sala", "192.168.1.300", "127.0.0.1:80", "fe80::1"}) {
    SCOPED_TRACE(ip);
    auto r = pair_with_receiver(ip, "4321", state_, env_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "IP inválida");
  }
  EXPECT_EQ(remote_.count_log("Saludo"), 0u);
}

// Own addresses are refused even in bracketed IPv6 and IPv4-mapped forms. Nothing is stored on
// either side and target_peer_ip stays empty.
TEST_F(PairingClientTest, OwnAddressesAreRefusedBeforeAnyConnection) {
  env_.own_addresses = [] { return std::vector<IpAddress>{IpAddress::v4(192, 168, 77, 5)}; };
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "0.0.0.0", "192.168.77.5", "[::1]", "[::]",
                         "[::ffff:127.0.0.1]", "[::ffff:192.168.77.5]"}) {
    SCOPED_TRACE(ip);
    auto r = pair_with_receiver(ip, "4321", state_, env_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), kSelfPairingText);
  }
  EXPECT_EQ(remote_.count_log("Saludo"), 0u) << "no connection was made";
  EXPECT_TRUE(local_.paired().devices.empty());
  EXPECT_TRUE(remote_.paired().devices.empty());
  EXPECT_EQ(local_.settings().target_peer_ip, "");
}

TEST_F(PairingClientTest, TheOtherSideRefusesItsOwnDeviceId) {
  // An address this computer did not know as its own still ends at its own control server.
  remote_.update_settings([](NetSettings& s) { s.device_id = "pc-b"; });
  // The refusal carries kSelfPairingText and neither side stores anything.
  auto r = pair_with_receiver("127.0.0.1", "4321", state_, env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), kSelfPairingText);
  EXPECT_TRUE(local_.paired().devices.empty());
  EXPECT_TRUE(remote_.paired().devices.empty());
  EXPECT_EQ(local_.settings().target_peer_ip, "");
}

// A wrong PIN leaves no local entry and no target address.
TEST_F(PairingClientTest, WrongPinStoresNothing) {
  auto r = pair_with_receiver("127.0.0.1", "1111", state_, env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "PIN incorrecto");
  EXPECT_TRUE(local_.paired().devices.empty());
  EXPECT_EQ(local_.settings().target_peer_ip, "");
}

// The PIN " 4321 " is accepted, so surrounding spaces are trimmed. With no discovered peer at that
// address, the entry's id becomes "ip-" plus the address and its name becomes the address itself;
// last_seen_unix is expected to be 1700000000.
TEST_F(PairingClientTest, UndiscoveredAddressIsStoredByAddress) {
  local_.update_settings([](NetSettings& s) { s.return_audio_enabled = true; });
  auto r = pair_with_receiver("127.0.0.1", " 4321 ", state_, env_);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, "Emparejado correctamente con 127.0.0.1 (127.0.0.1).");
  auto devices = local_.paired().devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "ip-127.0.0.1");
  EXPECT_EQ(devices[0].name, "127.0.0.1");
  EXPECT_EQ(devices[0].ip, "127.0.0.1");
  EXPECT_TRUE(is_valid_token(devices[0].token));
  EXPECT_EQ(devices[0].last_seen_unix, 1700000000u);
  EXPECT_EQ(local_.settings().target_peer_ip, "127.0.0.1");
  // Both sides hold the same token; the other side obeys the return-audio request.
  ASSERT_EQ(remote_.paired().devices.size(), 1u);
  EXPECT_EQ(remote_.paired().devices[0].token, devices[0].token);
  EXPECT_EQ(remote_.paired().devices[0].device_id, "pc-b");
  EXPECT_TRUE(eventually([&] {
    return remote_state_->return_audio_target.get() == std::optional<std::string>("127.0.0.1:47923");
  }));
}

// The registry entry supplies the id pc-a and the name "PC A". The existing pc-a entry is replaced
// in its position (index 1) with a fresh token, and pc-z stays first.
TEST_F(PairingClientTest, DiscoveredDeviceKeepsItsIdentityAndRepairingReplaces) {
  DiscoveredPeer peer;
  peer.device_id = "pc-a";
  peer.name = "PC A";
  peer.ip = "127.0.0.1";
  // The discovered peer is registered with the env's current time.
  state_.peers.with([&](PeerRegistry& r) { return insert_peer(r, peer, env_.now()); });
  local_.set_paired(PairedStore{{{"pc-z", "Z", "10.0.0.9", std::string(48, 'f'), 1},
                                 {"pc-a", "viejo", "127.0.0.1", std::string(48, 'e'), 1}}});
  auto r = pair_with_receiver("127.0.0.1", "4321", state_, env_);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, "Emparejado correctamente con PC A (127.0.0.1).");
  auto devices = local_.paired().devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].device_id, "pc-a");
  EXPECT_EQ(devices[1].name, "PC A");
  EXPECT_NE(devices[1].token, std::string(48, 'e'));
  // Return audio off on this side clears the other side's target.
  EXPECT_FALSE(remote_state_->return_audio_target.get().has_value());
}

// free_tcp_port gives a port with nothing listening. The error starts with the ip:port it tried
// and then carries a non-empty cause.
TEST(PairingClientErrors, NothingListening) {
  FakeNode local("pc-b", "PC B");
  NetEnv env = local.env();
  env.peer_ports.control = net_test::free_tcp_port();
  SharedState state(net_test::loopback_network());
  auto r = pair_with_receiver("127.0.0.1", "4321", state, env);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "No se pudo conectar a 127.0.0.1:" + std::to_string(env.peer_ports.control) + ": ";
  EXPECT_EQ(r.error_text().rfind(prefix, 0), 0u) << r.error_text();
  EXPECT_GT(r.error_text().size(), prefix.size());
}

// A server that answers with scripted messages.
struct ScriptedServer {
  // The server accepts one connection and, for each scripted answer, first reads one client
  // message, then sends the answer; a failed read ends it early. It then drains until the client
  // closes, so the client never sees a reset before reading its last answer.
  explicit ScriptedServer(std::vector<ControlMsg> answers) {
    auto l = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
    listener = std::move(*l);
    port = listener.local_address()->port;
    thread = std::thread([this, answers = std::move(answers)] {
      auto c = listener.accept();
      if (!c) return;
      (void)c->stream.set_receive_timeout(std::chrono::seconds(5));
      for (const auto& a : answers) {
        if (!receive_control_msg(c->stream)) return;
        (void)send_control_msg(c->stream, a);
      }
      std::uint8_t b[64];
      while (true) {
        auto got = c->stream.read_some(b);
        if (!got || *got == 0) break;
      }
    });
  }
  // Joining blocks until the client disconnects, accept fails, or a read fails, for example after
  // the 5 s receive timeout.
  ~ScriptedServer() { thread.join(); }
  TcpListener listener;
  std::uint16_t port = 0;
  std::thread thread;
};

// A first answer other than a challenge, or a second answer other than a pair response, is
// reported as invalid. A refusal passes its own text through, or "PIN incorrecto" when that text
// is empty. Acceptance with an empty or malformed token is rejected, and nothing is stored in any
// case.
TEST(PairingClientErrors, UnexpectedAnswers) {
  struct Case {
    const char* what;
    std::vector<ControlMsg> answers;
    const char* error;
  };
  const Case cases[] = {
      {"pong instead of a challenge", {ControlMsg::Pong{1}}, "Respuesta inesperada del equipo remoto"},
      {"second answer not a pair response",
       {ControlMsg::PairChallenge{"abc"}, ControlMsg::ChannelList{{}}},
       "Respuesta de emparejamiento inválida"},
      {"refusal with its own text", {ControlMsg::PairChallenge{"abc"}, ControlMsg::PairResponse{false, "", "Otro error"}}, "Otro error"},
      {"refusal without a text", {ControlMsg::PairChallenge{"abc"}, ControlMsg::PairResponse{false, "", ""}}, "PIN incorrecto"},
      {"accepted with an empty token", {ControlMsg::PairChallenge{"abc"}, ControlMsg::PairResponse{true, "", ""}},
       "Respuesta de emparejamiento inválida"},
      {"accepted with a malformed token", {ControlMsg::PairChallenge{"abc"}, ControlMsg::PairResponse{true, "ZZ", ""}},
       "Respuesta de emparejamiento inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is built inside the loop, so its destructor joins the thread before the next case
    // starts.
    ScriptedServer server(c.answers);
    FakeNode local("pc-b", "PC B");
    NetEnv env = local.env();
    env.peer_ports.control = server.port;
    SharedState state(net_test::loopback_network());
    auto r = pair_with_receiver("127.0.0.1", "4321", state, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.error);
    EXPECT_TRUE(local.paired().devices.empty());
    EXPECT_EQ(local.settings().target_peer_ip, "");
  }
}

}  // namespace
}  // namespace kq
