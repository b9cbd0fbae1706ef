#include "receive/control_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "receive/data_files.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/control.h"
#include "hub/sender_registry.h"
#include "receive/tcp_byte_stream.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Everything here stays on 127.0.0.1 with ports the system picks; nothing is broadcast.
using namespace std::chrono_literals;

// A sender's control port on 127.0.0.1 that records the messages of one connection and
// answers auth with auth_result (a refusal unless told to accept, or no answer at all).
class FakeSender {
 public:
  enum class Answer { Refuse, Accept, Other };
  explicit FakeSender(Answer answer = Answer::Refuse, IpAddress address = IpAddress::loopback_v4(),
                      std::uint16_t port = 0)
      : answer_(answer) {
    auto bound = TcpListener::bind(SocketAddress{address, port});
    EXPECT_TRUE(bound.ok());
    listener_ = std::move(bound).value();
    port_ = listener_.local_address()->port;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSender() { thread_.join(); }
  std::uint16_t port() const { return port_; }
  // The messages of the first connection, once it has ended (or nothing after 5 s).
  std::vector<ControlMsg> messages() {
    thread_.join();
    thread_ = std::thread([] {});
    return messages_;
  }
  bool connected() const { return connected_; }

 private:
  void serve() {
    auto accepted = listener_.accept_for(5000ms);
    if (!accepted.ok() || !accepted->has_value()) return;
    connected_ = true;
    TcpStream tcp = std::move((*accepted)->stream);
    (void)tcp.set_receive_timeout(3s);
    TcpByteStream stream(tcp);
    for (;;) {
      auto message = read_control_msg(stream);
      if (!message) return;
      messages_.push_back(*message);
      if (message->is<ControlMsg::Auth>()) {
        const ControlMsg reply = answer_ == Answer::Accept   ? ControlMsg(ControlMsg::AuthResult{true, ""})
                                 : answer_ == Answer::Refuse ? ControlMsg(ControlMsg::AuthResult{false, "Equipo no emparejado o token vencido"})
                                                             : ControlMsg(ControlMsg::Pong{7});
        (void)write_control_msg(stream, reply);
      }
    }
  }

  Answer answer_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<ControlMsg> messages_;
  std::atomic<bool> connected_{false};
};

class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kq_obs_control_" + std::to_string(current_process_id()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    settings_.paired_store = dir_ / "paired.json";
    settings_.app_config = dir_ / "config.json";
    std::ofstream(settings_.app_config) << R"({"device_id":"pc-obs-7","pin":"0000"})";
    state_ = hub();
    state_->keyframe_wishes.clear();
  }
  void TearDown() override {
    state_->selected_peer.set("");
    state_->authenticated_peer.set("");
    state_->keyframe_wishes.clear();
    fs::remove_all(dir_);
  }
  void pair(const std::string& devices_json) { std::ofstream(settings_.paired_store) << devices_json; }

  fs::path dir_;
  ControlSettings settings_;
  std::shared_ptr<HubState> state_;
};

TEST_F(ControlClientTest, PresentsTheFirstPairingForTheTargetThenAsksForAKeyFrame) {
  FakeSender sender;
  settings_.control_port = sender.port();
  pair(R"({"devices":[{"device_id":"x","name":"a","ip":"127.0.0.2","token":"t0","last_seen_unix":0},)"
       R"({"device_id":"g","name":"b","ip":"127.0.0.1","token":"t1","last_seen_unix":0},)"
       R"({"device_id":"h","name":"c","ip":"127.0.0.1","token":"t2","last_seen_unix":0}]})");
  state_->selected_peer.set("127.0.0.1");
  state_->keyframe_wishes.want("127.0.0.1");
  EXPECT_TRUE(control_attempt(*state_, settings_));
  EXPECT_FALSE(state_->keyframe_wishes.any());
  const auto messages = sender.messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto* auth = messages[0].get_if<ControlMsg::Auth>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, (ControlMsg::Auth{"pc-obs-7", "t1", 47922, 47923}));
  EXPECT_TRUE(messages[1].is<ControlMsg::RequestKeyframe>());
}

TEST_F(ControlClientTest, OnlyASenderThatAcceptsTheAuthIsAuthenticated) {
  pair(R"({"devices":[{"device_id":"g","name":"b","ip":"127.0.0.1","token":"t1","last_seen_unix":0}]})");
  state_->selected_peer.set("127.0.0.1");
  const struct {
    FakeSender::Answer answer;
    std::string authenticated_before;
    std::string authenticated_after;
  } cases[] = {
      {FakeSender::Answer::Refuse, "", ""},
      {FakeSender::Answer::Other, "", ""},
      {FakeSender::Answer::Accept, "", "127.0.0.1"},
      {FakeSender::Answer::Accept, "127.0.0.1", "127.0.0.1"},
      // A sender that knew this computer and no longer does (its pairing was removed).
      {FakeSender::Answer::Refuse, "127.0.0.1", ""},
      {FakeSender::Answer::Refuse, "127.0.0.9", "127.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    state_->authenticated_peer.set(c.authenticated_before);
    FakeSender sender(c.answer);
    settings_.control_port = sender.port();
    EXPECT_TRUE(control_attempt(*state_, settings_));
    ASSERT_EQ(sender.messages().size(), 1u);
    EXPECT_EQ(state_->authenticated_peer.get(), c.authenticated_after);
  }
}

TEST_F(ControlClientTest, WithoutPairingOnlyTheKeyFrameRequestIsSent) {
  FakeSender sender;
  settings_.control_port = sender.port();
  pair(R"({"devices":[]})");
  state_->selected_peer.set("127.0.0.1");
  state_->keyframe_wishes.want("127.0.0.1");
  EXPECT_TRUE(control_attempt(*state_, settings_));
  const auto messages = sender.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].is<ControlMsg::RequestKeyframe>());
}

TEST_F(ControlClientTest, NoKeyFrameWantedAndNoPairingSendsNothing) {
  FakeSender sender;
  settings_.control_port = sender.port();
  state_->selected_peer.set("127.0.0.1");
  EXPECT_TRUE(control_attempt(*state_, settings_));
  EXPECT_TRUE(sender.messages().empty());
  EXPECT_TRUE(sender.connected());
}

TEST_F(ControlClientTest, AutomaticChoiceIsTheFirstStreamingSenderByName) {
  HubState state;  // a hub of its own, with its own sender registry
  const auto now = SenderRegistry::Clock::now();
  DiscoveryBeacon idle;
  idle.device_id = "idle";
  idle.name = "A idle";
  idle.ip = "127.0.0.2";
  DiscoveryBeacon live = idle;
  live.device_id = "live";
  live.name = "B live";
  live.ip = "127.0.0.1";
  live.streaming = true;
  DiscoveryBeacon later = live;
  later.device_id = "later";
  later.name = "C live";
  later.ip = "127.0.0.3";
  EXPECT_EQ(choose_control_target(state), "");
  for (const auto& b : {later, idle, live}) state.senders.record(b, "127.0.0.1", now);
  EXPECT_EQ(choose_control_target(state), "127.0.0.1");

  FakeSender sender;
  settings_.control_port = sender.port();
  state.keyframe_wishes.want("127.0.0.1");
  EXPECT_TRUE(control_attempt(state, settings_));
  const auto messages = sender.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].is<ControlMsg::RequestKeyframe>());
  state.selected_peer.set("127.0.0.3");
  EXPECT_EQ(choose_control_target(state), "127.0.0.3");
}

TEST_F(ControlClientTest, NoUsableTargetMakesNoConnectionAndKeepsTheWish) {
  // A sender that is neither chosen nor announces streaming is not asked.
  state_->keyframe_wishes.want("127.0.0.1");
  for (const char* target : {"", "::1", "not an address"}) {
    state_->selected_peer.set(target);
    state_->keyframe_wishes.want(target);
    EXPECT_FALSE(control_attempt(*state_, settings_)) << target;
    EXPECT_TRUE(state_->keyframe_wishes.wanted("127.0.0.1"));
    if (*target != '\0') {
      EXPECT_TRUE(state_->keyframe_wishes.wanted(target)) << target;
    }
  }
  // A sender that refuses the connection: the wish stays for the next tick.
  {
    auto closed = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(closed.ok());
    settings_.control_port = closed->local_address()->port;
  }
  state_->selected_peer.set("127.0.0.1");
  EXPECT_FALSE(control_attempt(*state_, settings_));
  EXPECT_TRUE(state_->keyframe_wishes.wanted("127.0.0.1"));
}

TEST_F(ControlClientTest, AKeyFrameIsAskedOfTheSenderWhoseVideoWaitsWithItsOwnPairing) {
  HubState state;  // a hub of its own, with its own sender registry
  // Two gaming PCs on 127.0.0.1 (the chosen one) and 127.0.0.2 (announcing streaming).
  FakeSender chosen(FakeSender::Answer::Refuse);
  settings_.control_port = chosen.port();
  const auto second_address = IpAddress::parse("127.0.0.2");
  ASSERT_TRUE(second_address);
  FakeSender second(FakeSender::Answer::Accept, *second_address, chosen.port());
  if (second.port() != chosen.port()) GTEST_SKIP() << "127.0.0.2 has no free port " << chosen.port();
  DiscoveryBeacon beacon;
  beacon.device_id = "second";
  beacon.name = "B";
  beacon.ip = "127.0.0.2";
  beacon.streaming = true;
  state.senders.record(beacon, "127.0.0.2", SenderRegistry::Clock::now());
  state.selected_peer.set("127.0.0.1");
  pair(R"({"devices":[{"device_id":"a","name":"a","ip":"127.0.0.1","token":"ta","last_seen_unix":0},)"
       R"({"device_id":"b","name":"b","ip":"127.0.0.2","token":"tb","last_seen_unix":0}]})");

  // The second sender's video lost a frame; so did that of an address nobody announced.
  state.keyframe_wishes.want("127.0.0.2");
  state.keyframe_wishes.want("127.0.0.3");
  EXPECT_TRUE(control_attempt(state, settings_, /*regular=*/false));
  const auto asked = second.messages();
  ASSERT_EQ(asked.size(), 2u);
  const auto* auth = asked[0].get_if<ControlMsg::Auth>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->token, "tb");
  EXPECT_TRUE(asked[1].is<ControlMsg::RequestKeyframe>());
  EXPECT_EQ(state.authenticated_peer.get(), "127.0.0.2");
  EXPECT_EQ(state.keyframe_wishes.senders(), (std::vector<std::string>{"127.0.0.3"}));

  // The regular pass still presents the chosen sender's pairing, and asks it for nothing.
  EXPECT_TRUE(control_attempt(state, settings_));
  const auto regular = chosen.messages();
  ASSERT_EQ(regular.size(), 1u);
  ASSERT_NE(regular[0].get_if<ControlMsg::Auth>(), nullptr);
  EXPECT_EQ(regular[0].get_if<ControlMsg::Auth>()->token, "ta");
}

}  // namespace
}  // namespace kq
