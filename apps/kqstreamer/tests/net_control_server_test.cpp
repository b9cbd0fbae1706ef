// The control server on loopback: pairing, authentication and the limits around them.
#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "kq/net/private_netns_gtest.h"
#include "net/control_channel.h"
#include "net/control_server.h"
#include "net_test_support.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using net_test::eventually;
using net_test::FakeNode;

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<SharedState>(net_test::loopback_network());
    NetEnv env = node_.env();
    env.ports.control = 0;
    env.peer_ports.media = 47922;
    env.peer_ports.return_audio = 47923;
    auto server = ControlServer::bind(state_, env);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->serve(&stop_); });
  }
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  TcpStream connect() {
    auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), server_->port()}, 2000ms);
    EXPECT_TRUE(s.ok());
    (void)s->set_receive_timeout(3000ms);
    return std::move(*s);
  }
  static ControlMsg ask(TcpStream& s, const ControlMsg& msg) {
    EXPECT_TRUE(send_control_msg(s, msg).ok());
    auto answer = receive_control_msg(s);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error_text());
    return answer.ok() ? *answer : ControlMsg{ControlMsg::Pong{0}};
  }
  static std::string challenge(TcpStream& s) {
    auto m = ask(s, ControlMsg::Hello{"pc-b", "PC B", "windows", PeerRole::receiver, "0.1.23"});
    auto* c = m.get_if<ControlMsg::PairChallenge>();
    EXPECT_NE(c, nullptr);
    return c ? c->nonce : "";
  }
  // A hello answered, and the connection's thread done with it (the next answer came): until
  // then the connection is being answered and gives way last.
  static std::string greeted(TcpStream& s) {
    std::string nonce = challenge(s);
    EXPECT_NE(ask(s, ControlMsg::Ping{0}).get_if<ControlMsg::Pong>(), nullptr);
    return nonce;
  }
  static ControlMsg::PairResponse pair(TcpStream& s, const std::string& proof, const std::string& id = "pc-b") {
    auto m = ask(s, ControlMsg::PairRequest{id, "PC B", proof});
    auto* r = m.get_if<ControlMsg::PairResponse>();
    EXPECT_NE(r, nullptr);
    return r ? *r : ControlMsg::PairResponse{};
  }
  static ControlMsg::AuthResult auth(TcpStream& s, const std::string& id, const std::string& token,
                            std::uint16_t media = 0, std::uint16_t ret = 0) {
    auto m = ask(s, ControlMsg::Auth{id, token, media, ret});
    auto* r = m.get_if<ControlMsg::AuthResult>();
    EXPECT_NE(r, nullptr);
    return r ? *r : ControlMsg::AuthResult{};
  }
  static bool closed_by_server(TcpStream& s) {
    std::uint8_t b[16];
    auto got = s.read_some(b);
    return got.ok() && *got == 0;
  }
  std::string paired_token(const std::string& id) {
    for (const auto& d : node_.paired().devices) {
      if (d.device_id == id) return d.token;
    }
    return {};
  }

  FakeNode node_{"pc-a", "PC A", "4321"};
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<ControlServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ControlServerTest, NonceIsStablePerConnectionAndDiffersBetweenConnections) {
  TcpStream a = connect();
  TcpStream b = connect();
  std::string first = challenge(a);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(challenge(a), first);
  EXPECT_NE(challenge(b), first);
  EXPECT_EQ(node_.count_log("[CONTROL] Saludo de PC B (pc-b) @ 127.0.0.1"), 3u);
}

TEST_F(ControlServerTest, WrongProofsThenTheRightOnePairs) {
  TcpStream s = connect();
  std::string nonce = challenge(s);
  struct Wrong {
    const char* what;
    std::string proof;
  };
  const Wrong wrong[] = {
      {"wrong pin", pin_proof("1234", nonce, "pc-b")},
      {"wrong nonce", pin_proof("4321", "000000000000000000000000", "pc-b")},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.what);
    ControlMsg::PairResponse r = pair(s, w.proof);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.token, "");
    EXPECT_EQ(r.error, "PIN incorrecto");
  }
  EXPECT_TRUE(node_.paired().devices.empty());
  ControlMsg::PairResponse ok = pair(s, pin_proof(" 4321 ", nonce, "pc-b"));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(is_valid_token(ok.token));
  auto channels = receive_control_msg(s);
  ASSERT_TRUE(channels.ok());
  EXPECT_NE((*channels).get_if<ControlMsg::ChannelList>(), nullptr);
  EXPECT_EQ(node_.paired().devices, (std::vector<PairedDevice>{{"pc-b", "PC B", "127.0.0.1", ok.token, 1700000000}}));
  EXPECT_EQ(node_.count_log("[CONTROL] PIN incorrecto"), 2u);

  // Pairing marks the connection authenticated: return audio is obeyed without "auth".
  ASSERT_TRUE(send_control_msg(s, ControlMsg::ReturnAudioToggle{true, 0}).ok());
  EXPECT_TRUE(eventually([&] { return state_->return_audio_target.get() == std::optional<std::string>("127.0.0.1:47923"); }));
  ASSERT_TRUE(send_control_msg(s, ControlMsg::ReturnAudioToggle{false, 0}).ok());
  EXPECT_TRUE(eventually([&] { return !state_->return_audio_target.get().has_value(); }));
  EXPECT_TRUE(state_->media_destinations.get().empty()) << "pairing adds no media destination";
}

TEST_F(ControlServerTest, ProofForAnotherDeviceIdIsRefused) {
  TcpStream s = connect();
  std::string nonce = challenge(s);
  EXPECT_FALSE(pair(s, pin_proof("4321", nonce, "pc-x"), "pc-b").ok);
}

TEST_F(ControlServerTest, RepairingReplacesTheEntryInPlace) {
  node_.set_paired(PairedStore{{{"old", "Old", "10.0.0.1", std::string(48, 'a'), 1},
                                {"pc-b", "Antes", "10.0.0.2", std::string(48, 'b'), 2},
                                {"other", "Other", "10.0.0.3", std::string(48, 'c'), 3}}});
  TcpStream s = connect();
  ControlMsg::PairResponse r = pair(s, pin_proof("4321", challenge(s), "pc-b"));
  ASSERT_TRUE(r.ok);
  auto devices = node_.paired().devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].device_id, "old");
  EXPECT_EQ(devices[1], (PairedDevice{"pc-b", "PC B", "127.0.0.1", r.token, 1700000000}));
  EXPECT_EQ(devices[2].device_id, "other");
}

TEST_F(ControlServerTest, ThreeWrongProofsCloseTheConnection) {
  TcpStream s = connect();
  std::string nonce = challenge(s);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pair(s, pin_proof("0000", nonce, "pc-b")).ok);
  EXPECT_TRUE(closed_by_server(s));
  EXPECT_EQ(node_.count_log("cerrada tras 3 PIN incorrectos"), 1u);
}

TEST_F(ControlServerTest, BurstOfWrongProofsBlocksTheAddressForAMinute) {
  // Ten failures from one address (over several connections) refuse even the right PIN.
  for (int i = 0; i < 10; ++i) {
    TcpStream s = connect();
    EXPECT_FALSE(pair(s, pin_proof("9999", challenge(s), "pc-b")).ok);
  }
  TcpStream s = connect();
  ControlMsg::PairResponse blocked = pair(s, pin_proof("4321", challenge(s), "pc-b"));
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error, kPairingBlockedText);
  EXPECT_TRUE(node_.paired().devices.empty());
  EXPECT_EQ(node_.count_log("[CONTROL] 127.0.0.1 no podrá emparejarse durante 60 s"), 1u);
  EXPECT_EQ(node_.count_log("[CONTROL] Emparejamiento rechazado de"), 0u) << "a block is logged once";

  node_.advance(61s);
  TcpStream later = connect();
  EXPECT_TRUE(pair(later, pin_proof("4321", challenge(later), "pc-b")).ok);
}

TEST_F(ControlServerTest, EachFurtherBlockLastsTwiceAsLongUntilAPairingSucceeds) {
  auto wrong_burst = [&] {
    for (int i = 0; i < 10; ++i) {
      TcpStream s = connect();
      EXPECT_FALSE(pair(s, pin_proof("9999", challenge(s), "pc-b")).ok);
    }
  };
  auto right_pin = [&] {
    TcpStream s = connect();
    return pair(s, pin_proof("4321", challenge(s), "pc-b"));
  };
  wrong_burst();
  node_.advance(61s);
  wrong_burst();  // the second block: 2 min
  EXPECT_EQ(node_.count_log("[CONTROL] 127.0.0.1 no podrá emparejarse durante 2 min tras 10 intentos"), 1u);
  node_.advance(119s);
  EXPECT_EQ(right_pin().error, kPairingBlockedText) << "the right PIN is refused during a block";
  node_.advance(2s);
  wrong_burst();  // the third: 4 min
  EXPECT_EQ(node_.count_log("durante 4 min"), 1u);
  node_.advance(241s);
  EXPECT_TRUE(right_pin().ok);
  // The successful pairing forgot the growth: the next block is a first one again.
  wrong_burst();
  EXPECT_EQ(node_.count_log("no podrá emparejarse durante 60 s"), 2u);
  EXPECT_EQ(node_.count_log("no podrá emparejarse"), 4u) << "each block logged once";
}

TEST_F(ControlServerTest, ThePairedDevicesNameIsKeptCleaned) {
  TcpStream s = connect();
  const std::string nonce = challenge(s);
  auto m = ask(s, ControlMsg::PairRequest{"pc-b", "\xE2\x80\xAEPC\xE2\x80\x8B B\r\n" + std::string(5000, 'b'),
                                          pin_proof("4321", nonce, "pc-b")});
  auto* r = m.get_if<ControlMsg::PairResponse>();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->ok);
  ASSERT_EQ(node_.paired().devices.size(), 1u);
  EXPECT_EQ(node_.paired().devices[0].name, "PC B " + std::string(59, 'b'));
}

// Every log line that writes a name a peer announced shows what the name would hide: Hangul
// fillers, a right-to-left override, 111 marks piled on one letter (past the third), a vertical
// tab and a combining grapheme joiner, each as an escape.
TEST_F(ControlServerTest, AHostileNameIsLoggedWithWhatItHidesEscaped) {
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string name =
      "\xE3\x85\xA4" "PC\xE2\x80\xAE" "Z" + repeat("\xCC\x81", 111) + "\x0B" "B\xCD\x8F\xEF\xBE\xA0";
  const std::string logged =
      "\\u3164PC\\u202EZ" + repeat("\xCC\x81", 3) + repeat("\\u0301", 108) + "\\u000BB\\u034F\\uFFA0";
  TcpStream s = connect();
  auto hello = ask(s, ControlMsg::Hello{"pc-b", name, "windows", PeerRole::receiver, "0.1.23"});
  ASSERT_NE(hello.get_if<ControlMsg::PairChallenge>(), nullptr);
  const std::string nonce = hello.get_if<ControlMsg::PairChallenge>()->nonce;
  auto wrong = ask(s, ControlMsg::PairRequest{"pc-b", name, pin_proof("1234", nonce, "pc-b")});
  ASSERT_NE(wrong.get_if<ControlMsg::PairResponse>(), nullptr);
  auto right = ask(s, ControlMsg::PairRequest{"pc-b", name, pin_proof("4321", nonce, "pc-b")});
  ASSERT_NE(right.get_if<ControlMsg::PairResponse>(), nullptr);
  ASSERT_TRUE(right.get_if<ControlMsg::PairResponse>()->ok);
  EXPECT_EQ(node_.log(), (std::vector<std::string>{"[CONTROL] Saludo de " + logged + " (pc-b) @ 127.0.0.1",
                                                   "[CONTROL] PIN incorrecto de " + logged + " (pc-b) @ 127.0.0.1",
                                                   "[CONTROL] Emparejado con " + logged + " (pc-b) @ 127.0.0.1"}));
  ASSERT_EQ(node_.paired().devices.size(), 1u);
  EXPECT_EQ(node_.paired().devices[0].name, "PCZ" + repeat("\xCC\x81", 3) + " B") << "and listed as shown";
}

TEST_F(ControlServerTest, SelfPairingByDeviceIdIsRefusedWithoutCountingAGuess) {
  const std::string own_id = node_.settings().device_id;
  for (int i = 0; i < 12; ++i) {
    TcpStream s = connect();
    ControlMsg::PairResponse r = pair(s, pin_proof("4321", challenge(s), own_id), own_id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kSelfPairingText);
    EXPECT_EQ(r.token, "");
  }
  EXPECT_TRUE(node_.paired().devices.empty());
  EXPECT_EQ(node_.count_log("no podrá emparejarse"), 0u);
  TcpStream s = connect();
  EXPECT_TRUE(pair(s, pin_proof("4321", challenge(s), "pc-b")).ok);
}

TEST_F(ControlServerTest, AuthChecksDeviceAndToken) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  node_.set_paired(PairedStore{{{"pc-b", "PC B", "127.0.0.1", token, 1},
                                {"empty", "Sin token", "127.0.0.1", "", 1},
                                {"upper", "Mayúsculas", "127.0.0.1", std::string(48, 'A'), 1}}});
  struct Case {
    const char* what;
    std::string id;
    std::string token;
  };
  std::string one_off = token;
  one_off[47] = 'e';
  const Case refused[] = {
      {"unknown device", "pc-z", token},
      {"token differs in one character", "pc-b", one_off},
      {"token of another length", "pc-b", token + "0"},
      {"empty token against an empty stored token", "empty", ""},
      {"stored token not of the token form", "upper", std::string(48, 'A')},
      {"plug-in style id", "obs-1234", token},
  };
  TcpStream s = connect();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ControlMsg::AuthResult r = auth(s, c.id, c.token, 5000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Equipo no emparejado o token vencido");
  }
  EXPECT_TRUE(state_->media_destinations.get().empty());
  // Unauthenticated: key-frame requests and return-audio switches are ignored.
  ASSERT_TRUE(send_control_msg(s, ControlMsg::RequestKeyframe{}).ok());
  ASSERT_TRUE(send_control_msg(s, ControlMsg::ReturnAudioToggle{true, 7000}).ok());
  auto pong = ask(s, ControlMsg::Ping{123});
  ASSERT_NE(pong.get_if<ControlMsg::Pong>(), nullptr);
  EXPECT_EQ(std::get<ControlMsg::Pong>(pong.value).ts_us, 123u);
  EXPECT_FALSE(state_->keyframe_request.load());
  EXPECT_FALSE(state_->return_audio_target.get().has_value());

  ControlMsg::AuthResult ok = auth(s, "pc-b", token, 5000, 6000);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, "");
  auto channels = receive_control_msg(s);
  ASSERT_TRUE(channels.ok());
  EXPECT_NE((*channels).get_if<ControlMsg::ChannelList>(), nullptr);
  EXPECT_EQ(state_->return_audio_target.get(), std::optional<std::string>("127.0.0.1:6000"));
  ASSERT_TRUE(send_control_msg(s, ControlMsg::RequestKeyframe{}).ok());
  EXPECT_TRUE(eventually([&] { return state_->keyframe_request.load(); }));

  // Same address and port again: still one destination; port 0 means the default media port.
  EXPECT_TRUE(auth(s, "pc-b", token, 5000).ok);
  (void)receive_control_msg(s);
  EXPECT_TRUE(auth(s, "pc-b", token, 0).ok);
  (void)receive_control_msg(s);
  EXPECT_EQ(state_->media_destinations.get(),
            (std::vector<SocketAddress>{{IpAddress::loopback_v4(), 5000}, {IpAddress::loopback_v4(), 47922}}));
  // A refused auth leaves an authenticated connection authenticated.
  EXPECT_FALSE(auth(s, "pc-z", token).ok);
  state_->keyframe_request = false;
  ASSERT_TRUE(send_control_msg(s, ControlMsg::RequestKeyframe{}).ok());
  EXPECT_TRUE(eventually([&] { return state_->keyframe_request.load(); }));
}

TEST_F(ControlServerTest, MediaDestinationsAreCapped) {
  const std::string token(48, 'd');
  node_.set_paired(PairedStore{{{"pc-b", "PC B", "127.0.0.1", token, 1}}});
  TcpStream s = connect();
  for (std::uint16_t port = 6000; port < 6020; ++port) {
    EXPECT_TRUE(auth(s, "pc-b", token, port).ok);
    (void)receive_control_msg(s);
  }
  EXPECT_EQ(state_->media_destinations.get().size(), kMaxMediaDestinations);
  // Four refusals from one address: logged once, naming it.
  EXPECT_EQ(node_.count_log("[CONTROL] 127.0.0.1 no recibirá video: ya hay 16 destinos de medios"), 1u);
  // A destination that is listed already is no refusal.
  EXPECT_TRUE(auth(s, "pc-b", token, 6000).ok);
  (void)receive_control_msg(s);
  EXPECT_EQ(node_.count_log("no recibirá video"), 1u);
}

TEST_F(ControlServerTest, ConnectionsPerAddressAreLimited) {
  // Four connections of one address that only said hello: a fifth takes the oldest one's place.
  std::vector<TcpStream> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect());
    EXPECT_EQ(greeted(held.back()).size(), 24u);
  }
  TcpStream extra = connect();
  EXPECT_EQ(challenge(extra).size(), 24u) << "the newcomer is served";
  EXPECT_TRUE(closed_by_server(held[0])) << "the address's oldest unsettled connection gave way";
  held.erase(held.begin());
  held.push_back(std::move(extra));

  // Four authenticated connections keep their places: a fifth is closed at once.
  const std::string token(48, 'd');
  node_.set_paired(PairedStore{{{"pc-b", "PC B", "127.0.0.1", token, 1}}});
  for (TcpStream& s : held) {
    ASSERT_TRUE(auth(s, "pc-b", token, 0).ok);
    ASSERT_TRUE(receive_control_msg(s).ok());  // the channel list
    ASSERT_NE(ask(s, ControlMsg::Ping{0}).get_if<ControlMsg::Pong>(), nullptr);  // its thread is done with it
  }
  TcpStream refused = connect();
  EXPECT_TRUE(closed_by_server(refused)) << "a fifth connection beside four settled ones is closed at once";
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 3; }));
  TcpStream again = connect();
  EXPECT_EQ(challenge(again).size(), 24u);
}

TEST_F(ControlServerTest, BadFramesEndTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"zero length", std::string("\0\0\0\0", 4)},
      {"length over 1 MiB", std::string("\x00\x10\x00\x01", 4)},
      {"not a message", std::string("\0\0\0\x05hola!", 9)},
      {"unknown type", std::string("\0\0\0\x0f{\"type\":\"nada\"}", 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpStream s = connect();
    ASSERT_TRUE(s.write_all(c.bytes).ok());
    EXPECT_TRUE(closed_by_server(s));
  }
  // A frame announcing 1 MiB whose bytes never come is simply waited for; the server stays up.
  TcpStream slow = connect();
  ASSERT_TRUE(slow.write_all(std::string("\x00\x10\x00\x00", 4) + "{\"type\":").ok());
  TcpStream s = connect();
  EXPECT_EQ(challenge(s).size(), 24u);
}

// The server inside a private network namespace, where every 127.x address is a computer of
// its own: the server is started by the test body, after it entered the namespace.
class ControlServerManyAddresses : public ControlServerTest {
 protected:
  void SetUp() override {}
  void start() { ControlServerTest::SetUp(); }

  // A connection from the given source address.
  TcpStream connect_from(const char* source) {
#ifdef _WIN32
    (void)source;
    return TcpStream();
#else
    SocketHandle handle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(static_cast<int>(handle.native()), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server_->port());
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(static_cast<int>(handle.native()), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
    TcpStream stream(std::move(handle));
    (void)stream.set_receive_timeout(3000ms);
    return stream;
#endif
  }
  static std::string address(int i) { return "127.0." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250); }
};

TEST_F(ControlServerManyAddresses, GuessesFromManyAddressesBlockPairingForEveryoneForAMinute) {
  KQ_RUN_IN_PRIVATE_NETNS();
  start();
  // One wrong guess from each of 30 addresses: none reaches its own limit of 10.
  int refused_as_blocked = 0;
  for (int i = 0; i < 30; ++i) {
    TcpStream s = connect_from(address(i).c_str());
    ControlMsg::PairResponse r = pair(s, pin_proof(std::to_string(1000 + i), challenge(s), "pc-b"));
    EXPECT_FALSE(r.ok);
    refused_as_blocked += r.error == kPairingBlockedText;
  }
  EXPECT_EQ(refused_as_blocked, 10) << "from the 21st guess on, the answer is the block's";
  // Even the right PIN from an address never seen before is refused, with the same answer as
  // an address's own block.
  TcpStream fresh = connect_from("127.0.9.9");
  ControlMsg::PairResponse blocked = pair(fresh, pin_proof("4321", challenge(fresh), "pc-b"));
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error, kPairingBlockedText);
  EXPECT_EQ(blocked.token, "");
  EXPECT_TRUE(node_.paired().devices.empty());
  EXPECT_EQ(node_.count_log("Emparejamiento bloqueado para todos"), 1u) << "logged once per block";
  EXPECT_EQ(node_.count_log("Emparejamiento rechazado de"), 0u);

  // Once the block is over, the right PIN from a fresh address pairs.
  node_.advance(61s);
  TcpStream later = connect_from("127.0.9.10");
  ControlMsg::PairResponse paired = pair(later, pin_proof("4321", challenge(later), "pc-b"));
  EXPECT_TRUE(paired.ok);
  EXPECT_EQ(node_.paired().devices.size(), 1u);
}

TEST_F(ControlServerManyAddresses, SilentConnectionsOfTheAddressesHoldingMostGiveWayToANewPeer) {
  KQ_RUN_IN_PRIVATE_NETNS();
  start();
  // The first connection pairs (settled); 31 more from 8 addresses only ping: address 0 holds 3
  // unsettled ones beside the paired one, addresses 1 to 7 hold 4 each.
  std::vector<TcpStream> held;
  held.push_back(connect_from(address(0).c_str()));
  ASSERT_TRUE(pair(held.back(), pin_proof("4321", challenge(held.back()), "pc-b")).ok);
  ASSERT_TRUE(receive_control_msg(held.back()).ok());  // its channel list
  for (int i = 1; i < static_cast<int>(kMaxControlConnections); ++i) {
    held.push_back(connect_from(address(i % 8).c_str()));
    ASSERT_NE(ask(held.back(), ControlMsg::Ping{1}).get_if<ControlMsg::Pong>(), nullptr) << i;
  }
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == kMaxControlConnections; }));

  // However young the others are, a new peer is served at once.
  TcpStream newcomer = connect_from("127.0.5.5");
  EXPECT_EQ(challenge(newcomer).size(), 24u) << "the new peer is served";
  EXPECT_TRUE(closed_by_server(held[1])) << "the oldest connection of the addresses holding 4";
  TcpStream second = connect_from("127.0.5.6");
  EXPECT_EQ(challenge(second).size(), 24u);
  EXPECT_TRUE(closed_by_server(held[2])) << "address 1 holds 3 now: address 2's oldest";
  // The connection that paired, the other silent ones and the newcomers stay.
  EXPECT_NE(ask(held[0], ControlMsg::Ping{2}).get_if<ControlMsg::Pong>(), nullptr);
  EXPECT_NE(ask(held[3], ControlMsg::Ping{3}).get_if<ControlMsg::Pong>(), nullptr);
  EXPECT_NE(ask(newcomer, ControlMsg::Ping{4}).get_if<ControlMsg::Pong>(), nullptr);
}

TEST_F(ControlServerManyAddresses, WithOneConnectionPerAddressTheOldestUnsettledGivesWay) {
  KQ_RUN_IN_PRIVATE_NETNS();
  start();
  // 32 addresses that say hello and keep pinging, never pairing: the table is full.
  std::vector<TcpStream> held;
  for (int i = 0; i < static_cast<int>(kMaxControlConnections); ++i) {
    held.push_back(connect_from(address(i).c_str()));
    ASSERT_EQ(greeted(held.back()).size(), 24u) << i;
  }
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == kMaxControlConnections; }));
  // Another peer is served and pairs at once; the first connection made room.
  TcpStream peer = connect_from("127.0.7.7");
  ASSERT_TRUE(pair(peer, pin_proof("4321", challenge(peer), "pc-b")).ok);
  EXPECT_TRUE(closed_by_server(held[0]));
  EXPECT_NE(ask(held[1], ControlMsg::Ping{8}).get_if<ControlMsg::Pong>(), nullptr);

  // Past its time to settle, an unsettled connection is closed at its next message instead of
  // being answered; the settled peer stays, however long it is connected.
  node_.advance(kControlSettleTime + 1s);
  ASSERT_TRUE(send_control_msg(held[5], ControlMsg::Ping{9}).ok());
  EXPECT_TRUE(closed_by_server(held[5]));
  ASSERT_TRUE(receive_control_msg(peer).ok());  // its channel list
  node_.advance(60s);
  EXPECT_NE(ask(peer, ControlMsg::Ping{10}).get_if<ControlMsg::Pong>(), nullptr);
}

TEST_F(ControlServerManyAddresses, APeerInTheMiddleOfPairingKeepsItsPlaceWhileSilentConnectionsGiveWay) {
  KQ_RUN_IN_PRIVATE_NETNS();
  start();
  // Two peers say hello first; 30 addresses then hold one silent connection each: the table is
  // full, and the peers' connections are its oldest.
  TcpStream peer = connect_from(address(0).c_str());
  const std::string nonce = challenge(peer);
  TcpStream slow = connect_from(address(1).c_str());
  ASSERT_EQ(greeted(slow).size(), 24u);
  std::vector<TcpStream> silent;
  for (int i = 2; i < static_cast<int>(kMaxControlConnections); ++i) silent.push_back(connect_from(address(i).c_str()));
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == kMaxControlConnections; }));

  // As many silent newcomers from other addresses: each takes a silent connection's place.
  std::vector<TcpStream> newcomers;
  for (int i = 0; i < static_cast<int>(silent.size()); ++i) {
    newcomers.push_back(connect_from(address(100 + i).c_str()));
    EXPECT_TRUE(closed_by_server(silent[i])) << i;
  }
  // The peer answers its challenge, on the same connection, and pairs.
  ControlMsg::PairResponse paired = pair(peer, pin_proof("4321", nonce, "pc-b"));
  EXPECT_TRUE(paired.ok);
  EXPECT_EQ(paired_token("pc-b"), paired.token);

  // A peer that has not answered its challenge within its time is in no exchange any more: the
  // oldest, it gives way to the next newcomer.
  node_.advance(kControlExchangeTime);
  TcpStream next = connect_from(address(200).c_str());
  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_NE(ask(next, ControlMsg::Ping{3}).get_if<ControlMsg::Pong>(), nullptr);
  EXPECT_NE(ask(newcomers[0], ControlMsg::Ping{4}).get_if<ControlMsg::Pong>(), nullptr);
}

TEST(ControlServerThreads, ConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  FakeNode node("pc-a", "PC A");
  NetEnv env = node.env();
  env.ports.control = 0;
  auto state = std::make_shared<SharedState>(net_test::loopback_network());
  auto server = ControlServer::bind(state, env);
  ASSERT_TRUE(server.ok());
  std::atomic<bool> refuse{true};
  (*server)->set_spawner([&](std::function<void()> work) {
    if (refuse) return false;
    return ControlServer::spawn_detached(std::move(work));
  });
  std::atomic<bool> stop{false};
  std::thread t([&] { (*server)->serve(&stop); });
  for (int i = 0; i < 6; ++i) {  // more than the per-address limit: every slot is given back
    auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), (*server)->port()}, 2000ms);
    ASSERT_TRUE(s.ok());
    (void)s->set_receive_timeout(3000ms);
    std::uint8_t b[8];
    auto got = s->read_some(b);
    EXPECT_TRUE(got.ok() && *got == 0) << "closed at once";
  }
  EXPECT_EQ(node.count_log("[CONTROL] No se pudo atender una conexión"), 6u);
  EXPECT_TRUE(eventually([&] { return (*server)->open_connections() == 0; }));
  refuse = false;
  auto s = TcpStream::connect(SocketAddress{IpAddress::loopback_v4(), (*server)->port()}, 2000ms);
  ASSERT_TRUE(s.ok());
  (void)s->set_receive_timeout(3000ms);
  ASSERT_TRUE(send_control_msg(*s, ControlMsg::Ping{5}).ok());
  auto pong = receive_control_msg(*s);
  ASSERT_TRUE(pong.ok());
  EXPECT_NE((*pong).get_if<ControlMsg::Pong>(), nullptr);
  stop = true;
  t.join();
}

TEST(ControlServerBind, PortInUseIsLogged) {
  auto holder = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(holder.ok());
  FakeNode node("pc-a", "PC A");
  NetEnv env = node.env();
  env.ports.control = holder->local_address()->port;
  auto state = std::make_shared<SharedState>(net_test::loopback_network());
  control_server(state, env);  // returns at once
  ASSERT_EQ(node.log().size(), 1u);
  EXPECT_EQ(node.log()[0].rfind("[RED] No se pudo abrir TCP " + std::to_string(env.ports.control) + ": ", 0), 0u);
}

TEST(ControlServerUpsert, ReplacesFirstMatchOrAppends) {
  std::vector<PairedDevice> list{{"a", "1", "", "", 0}, {"b", "2", "", "", 0}, {"a", "3", "", "", 0}};
  upsert_paired_device(list, {"a", "nuevo", "", "", 9});
  EXPECT_EQ(list[0].name, "nuevo");
  EXPECT_EQ(list[2].name, "3") << "later entries with the same id stay";
  upsert_paired_device(list, {"c", "4", "", "", 0});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].device_id, "c");
}

}  // namespace
}  // namespace kq
