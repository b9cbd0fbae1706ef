#include "receive/media_packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "receive/data_files.h"
#include "fake_obs_api.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"
#include "kq/proto/obs.h"
#include "decode/status_report.h"

namespace kq {
namespace {

using obs::Source;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> audio_packet(std::uint16_t channel, std::size_t samples,
                                       std::uint8_t channels = 2, std::uint32_t rate = 48000,
                                       std::uint32_t magic = kMagicAudio) {
  std::vector<std::uint8_t> d(24 + samples * 2);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(magic >> (8 * i));
  d[4] = static_cast<std::uint8_t>(channel);
  d[5] = static_cast<std::uint8_t>(channel >> 8);
  d[6] = channels;
  for (int i = 0; i < 4; ++i) d[12 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  for (std::size_t i = 24; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

TEST(MediaDatagrams, AreSortedByTheirFirstBytes) {
  EXPECT_EQ(classify_datagram(bytes_of("KQC1{")), DatagramKind::RemoteCommand);
  EXPECT_EQ(classify_datagram(bytes_of("KQC1")), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(bytes_of("1AQK")), DatagramKind::ChannelAudio);
  EXPECT_EQ(classify_datagram(bytes_of("KQA1")), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(bytes_of("1VQK")), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(bytes_of("1AQ")), DatagramKind::Other);
}

TEST(MediaDatagrams, AudioPacketParsing) {
  // The sender's own packet.
  std::array<std::int16_t, kAudioSamplesPerPacket> samples{};
  samples[0] = -2;
  const auto real = build_audio_packet(kMagicAudio, 3, 7, 123456789, samples);
  auto audio = parse_audio_packet(real);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->channel, 3);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_EQ(audio->sequence, 7u);
  EXPECT_EQ(audio->rate, 48000u);
  EXPECT_EQ(audio->time_us, 123456789u);
  EXPECT_EQ(audio->samples.size(), 1920u);
  EXPECT_EQ(obs_audio_for(*audio, 5).frames, 480u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool accepted;
  };
  const Case cases[] = {
      {"23 bytes", [] { auto d = audio_packet(1, 0); d.pop_back(); return d; }(), false},
      {"odd length", [] { auto d = audio_packet(1, 2); d.push_back(0); return d; }(), false},
      {"other magic", audio_packet(1, 2, 2, 48000, kMagicFragment), false},
      {"return audio magic", audio_packet(1, 2, 2, 48000, kMagicReturnAudio), true},
      {"no samples", audio_packet(1, 0), true},
      {"rate 0", audio_packet(1, 2, 2, 0), false},
      {"rate 7999", audio_packet(1, 2, 2, 7999), false},
      {"rate 8000", audio_packet(1, 2, 2, 8000), true},
      {"rate 192000", audio_packet(1, 2, 2, 192000), true},
      {"rate 192001", audio_packet(1, 2, 2, 192001), false},
      {"rate 4294967295", audio_packet(1, 2, 2, 4294967295u), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_audio_packet(c.datagram).has_value(), c.accepted) << c.what;
}

TEST(MediaDatagrams, AudioFrameCountNeverPassesTheCompleteStereoFrames) {
  struct Case {
    std::uint8_t channels;
    std::size_t samples;
    std::uint32_t frames;
  };
  const Case cases[] = {{2, 960, 480}, {0, 960, 480}, {1, 960, 480}, {6, 960, 160}, {2, 0, 0}, {1, 3, 1}};
  for (const Case& c : cases) {
    const auto d = audio_packet(1, c.samples, c.channels);
    auto audio = parse_audio_packet(d);
    ASSERT_TRUE(audio);
    const obs::SourceAudio out = obs_audio_for(*audio, 77);
    EXPECT_EQ(out.frames, c.frames) << int(c.channels) << " " << c.samples;
    EXPECT_EQ(out.speakers, obs::SPEAKERS_STEREO);
    EXPECT_EQ(out.format, obs::AUDIO_FORMAT_16BIT);
    EXPECT_EQ(out.samples_per_sec, 48000u);
    EXPECT_EQ(out.timestamp, 77u);
    EXPECT_EQ(out.data[0], d.data() + 24);
    EXPECT_EQ(out.data[1], nullptr);
  }
}

TEST(MediaDatagrams, AudioReachesSourcesOfItsChannelAndTarget) {
  auto& fake = test::use_fake_obs();
  HubState hub;
  Source automatic{"auto", {}, {}, {}}, pinned{"pinned", {}, {}, {}}, other{"other", {}, {}, {}},
      second{"second", {}, {}, {}};
  hub.audio_sources.insert(1, {"", &automatic, 3});
  hub.audio_sources.insert(2, {"10.0.0.5", &pinned, 3});
  hub.audio_sources.insert(3, {"", &other, 4});
  hub.audio_sources.insert(4, {"", &second, 3});
  hub.audio_sources.insert(5, {"", nullptr, 3});
  const auto d = audio_packet(3, 960);
  auto audio = parse_audio_packet(d);
  ASSERT_TRUE(audio);
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.clock_ns = 4242;
  }
  AudioRouting routing;
  EXPECT_EQ(route_audio(hub, routing, *audio, "10.0.0.7"), 2u);
  // The automatic sources stay with the sender they play.
  EXPECT_EQ(route_audio(hub, routing, *audio, "10.0.0.5"), 1u);
  // Nothing listens to channel 9: no timeline is kept for it.
  const auto unheard = audio_packet(9, 960);
  EXPECT_EQ(route_audio(hub, routing, *parse_audio_packet(unheard), "10.0.0.5"), 0u);
  EXPECT_EQ(routing.timelines.size(), 2u);
  EXPECT_EQ(automatic.audio.size(), 1u);
  EXPECT_EQ(second.audio.size(), 1u);
  ASSERT_EQ(pinned.audio.size(), 1u);
  EXPECT_TRUE(other.audio.empty());
  EXPECT_EQ(pinned.audio[0].frames, 480u);
  // A stream's first packet: OBS's clock plus the jitter allowance.
  EXPECT_EQ(pinned.audio[0].timestamp, 4242u + kAudioLeadNs);
  EXPECT_EQ(pinned.audio[0].data[0], d.data() + 24);
}

TEST(MediaDatagrams, AudioFollowsItsSendersTimelineNotItsArrival) {
  auto& fake = test::use_fake_obs();
  HubState hub;
  Source source{"kq", {}, {}, {}};
  hub.audio_sources.insert(1, {"", &source, 1});
  AudioRouting routing;
  const std::uint64_t t0 = 7'000'000'000;
  // Sequence numbers with the packet of 4 lost, arrivals 10 ms apart with up to 15 ms of jitter
  // (in order), and a video clock that moves in steps of its own.
  const std::pair<std::uint32_t, std::int64_t> packets[] = {
      {1, 0}, {2, 14}, {3, 5}, {5, 12}, {6, 3}, {7, 0},
  };
  for (const auto& [sequence, jitter_ms] : packets) {
    auto d = audio_packet(1, 960);
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      fake.clock_ns = t0 + (sequence - 1) * 10'000'000ull + static_cast<std::uint64_t>(jitter_ms * 1'000'000 + 15'000'000);
      fake.video_frame_time = fake.clock_ns / 33'000'000 * 33'000'000;
    }
    EXPECT_EQ(route_audio(hub, routing, *parse_audio_packet(d), "10.0.0.5"), 1u);
  }
  std::lock_guard<std::mutex> lock(fake.mutex);
  ASSERT_EQ(source.audio.size(), 7u);  // six packets and the silence in place of the lost one
  const std::uint64_t start = t0 + 15'000'000 + kAudioLeadNs;
  const std::uint64_t slots[] = {0, 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(source.audio[i].timestamp, start + slots[i] * 10'000'000) << i;
    EXPECT_EQ(source.audio[i].frames, 480u) << i;
  }
  EXPECT_NE(source.audio[3].data[0], source.audio[4].data[0]);  // the silence is no packet
}

TEST(MediaDatagrams, AnAutomaticAudioSourcePlaysOneSenderAtATime) {
  auto& fake = test::use_fake_obs();
  HubState hub;
  Source automatic{"auto", {}, {}, {}}, pinned{"pinned", {}, {}, {}};
  hub.audio_sources.insert(1, {"", &automatic, 1});
  hub.audio_sources.insert(2, {"10.0.0.6", &pinned, 1});
  // The automatic video shows a sender that sends no sound on this channel.
  hub.current_peer.set("10.0.0.9");
  AudioRouting routing;
  const std::string a = "10.0.0.5", b = "10.0.0.6";
  // Every packet stays alive, so that a record tells its packet (and sender) by its samples.
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::string> packet_senders;
  std::map<std::string, std::uint32_t> sequences;
  std::uint64_t now = 10'000'000'000;
  // One 10 ms step: each sender named sends its next packet.
  const auto step = [&](std::initializer_list<std::string> senders) {
    now += 10'000'000;
    for (const std::string& sender : senders) {
      auto d = audio_packet(1, 960);
      const std::uint32_t sequence = ++sequences[sender];
      for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
      {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.clock_ns = now;
      }
      packets.push_back(std::move(d));
      packet_senders.push_back(sender);
      (void)route_audio(hub, routing, *parse_audio_packet(packets.back()), sender);
    }
  };
  // What a source played, as (sender, timestamp), from the record at `from` on.
  const auto played = [&](Source& source, std::size_t from = 0) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = from; i < source.audio.size(); ++i) {
      std::string sender = "silence";
      for (std::size_t p = 0; p < packets.size(); ++p) {
        if (source.audio[i].data[0] == packets[p].data() + 24) sender = packet_senders[p];
      }
      out.emplace_back(sender, source.audio[i].timestamp);
    }
    return out;
  };
  // One sender's timeline: its packets only, each right where the one before ended.
  const auto one_timeline = [](const std::vector<std::pair<std::string, std::uint64_t>>& records,
                               const std::string& sender) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].first != sender) return false;
      if (i > 0 && records[i].second != records[i - 1].second + 10'000'000) return false;
    }
    return !records.empty();
  };

  // Both send for a second: the automatic source plays the one heard first, the pinned one its own.
  for (int i = 0; i < 100; ++i) step({a, b});
  auto heard = played(automatic);
  EXPECT_EQ(heard.size(), 100u);
  EXPECT_TRUE(one_timeline(heard, a));
  EXPECT_TRUE(one_timeline(played(pinned), b));

  // The first one falls silent: the other one is taken only once it has sent nothing for 2 s.
  const std::uint64_t silent_since = now;
  std::size_t from = automatic.audio.size();
  for (int i = 0; i < 250; ++i) step({b});
  heard = played(automatic, from);
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(one_timeline(heard, b));
  const std::uint64_t taken_at = silent_since + (250 - heard.size() + 1) * 10'000'000;
  EXPECT_GT(taken_at - silent_since, 2'000'000'000u);
  EXPECT_LE(taken_at - silent_since, 2'010'000'000u);
  // It plays that sender's own timeline, the one the pinned source plays.
  const auto pinned_heard = played(pinned);
  EXPECT_EQ(heard.back(), pinned_heard.back());

  // The first one sends again: the automatic source stays with the second...
  from = automatic.audio.size();
  for (int i = 0; i < 100; ++i) step({a, b});
  EXPECT_TRUE(one_timeline(played(automatic, from), b));
  // ...until the automatic video shows the first one, which sends this channel.
  hub.current_peer.set(a);
  from = automatic.audio.size();
  for (int i = 0; i < 100; ++i) step({b, a});
  EXPECT_TRUE(one_timeline(played(automatic, from), a));
  EXPECT_EQ(played(automatic, from).size(), 100u);
}

TEST(MediaDatagrams, LanAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},      {"127.0.0.5", true},   {"169.254.9.9", true},  {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false}, {"192.168.1.20", true},
      {"192.169.1.1", false},  {"8.8.8.8", false},    {"::1", true},          {"fe80::1", true},
      {"febf::1", true},       {"fec0::1", false},    {"2001:db8::1", false}, {"", false},
      {"nonsense", false},     {"::2", false},
  };
  for (const auto& [text, lan] : cases) EXPECT_EQ(is_lan_address(text), lan) << text;
}

class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &test::use_fake_obs();
    std::lock_guard<std::mutex> lock(fake_->mutex);
    fake_->tasks.clear();
  }
  std::size_t tasks() {
    std::lock_guard<std::mutex> lock(fake_->mutex);
    return fake_->tasks.size();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(store_path_, ignored);
  }
  bool send(std::string_view datagram, const std::string& from) {
    return handle_remote_command(hub_, paired_, bytes_of(datagram), from);
  }
  void pair(const std::string& ip) {
    std::ofstream(store_path_, std::ios::binary)
        << R"({"devices":[{"device_id":"g","name":"PC gaming","ip":")" << ip << R"(","token":"t","last_seen_unix":0}]})";
  }
  fakeobs::State* fake_ = nullptr;
  HubState hub_;
  std::filesystem::path store_path_ =
      std::filesystem::temp_directory_path() /
      ("kq_obs_commands_" + std::to_string(current_process_id()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
  PairedStoreCache paired_{store_path_};
};

TEST_F(RemoteCommandTest, TheChosenAuthenticatedOrPairedSenderIsObeyed) {
  // A video frame alone (current_peer) grants nothing.
  hub_.current_peer.set("192.168.1.20");
  EXPECT_FALSE(send("KQC1{\"action\":\"start_stream\"}", "192.168.1.20"));
  hub_.selected_peer.set("192.168.1.20");
  EXPECT_TRUE(send("KQC1{\"action\":\"start_stream\"}", "192.168.1.20"));
  EXPECT_FALSE(send("KQC1{\"action\":\"start_stream\"}", "192.168.1.21"));
  hub_.authenticated_peer.set("192.168.1.21");
  EXPECT_TRUE(send("KQC1{\"action\":\"stop_record\"}", "192.168.1.21"));
  // A sender this computer paired with, neither chosen nor authenticated yet.
  EXPECT_FALSE(send("KQC1{\"action\":\"start_record\"}", "192.168.1.30"));
  pair("192.168.1.30");
  EXPECT_TRUE(send("KQC1{\"action\":\"start_record\"}", "192.168.1.30"));
  EXPECT_FALSE(send("KQC1{\"action\":\"stop_stream\"}", "192.168.1.31"));
  // A public address is never obeyed, even when chosen or paired.
  hub_.selected_peer.set("8.8.8.8");
  pair("8.8.8.8");
  EXPECT_FALSE(send("KQC1{\"action\":\"start_stream\"}", "8.8.8.8"));
  EXPECT_EQ(tasks(), 3u);
}

TEST_F(RemoteCommandTest, ActionsAndForms) {
  hub_.selected_peer.set("10.0.0.5");
  struct Case {
    std::string datagram;
    obs::Task expected;  // null: nothing queued
  };
  const Case cases[] = {
      {"KQC1{\"action\":\"start_stream\",\"x\":1}", remote_command_task("start_stream")},
      {"KQC1 [\"stop_stream\"] ", remote_command_task("stop_stream")},
      {"KQC1{\"action\":\"start_record\"}", remote_command_task("start_record")},
      {"KQC1{\"action\":\"stop_record\"}", remote_command_task("stop_record")},
      {"KQC1[\"start_stream\",\"stop_stream\"]", nullptr},
      {"KQC1{\"action\":\"start_stream\",\"action\":\"stop_stream\"}", nullptr},
      {"KQC1{}", nullptr},
      {"KQC1{\"action\":\"Start_stream\"}", nullptr},
      {"KQC1{\"action\":\"reboot\"}", nullptr},
      {"KQC1{\"action\":\"start_stream\"} x", nullptr},
  };
  for (const Case& c : cases) {
    const std::size_t before = tasks();
    EXPECT_EQ(send(c.datagram, "10.0.0.5"), c.expected != nullptr) << c.datagram;
    if (c.expected == nullptr) {
      EXPECT_EQ(tasks(), before) << c.datagram;
      continue;
    }
    ASSERT_EQ(tasks(), before + 1) << c.datagram;
    std::lock_guard<std::mutex> lock(fake_->mutex);
    const auto& task = fake_->tasks.back();
    EXPECT_EQ(task.type, obs::TASK_UI);
    EXPECT_EQ(task.task, c.expected);
    EXPECT_EQ(task.param, nullptr);
    EXPECT_FALSE(task.wait);
  }
  EXPECT_NE(remote_command_task("start_stream"), remote_command_task("stop_stream"));
}

TEST_F(RemoteCommandTest, AFloodOfForgedCommandsBecomesAFewTasks) {
  hub_.selected_peer.set("192.168.1.20");
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  const char* actions[] = {"start_stream", "stop_stream", "start_record", "stop_record"};
  auto datagram = [&](int i) { return std::string("KQC1{\"action\":\"") + actions[i % 4] + "\"}"; };
  // 20,000 commands within one second: each action once, no more.
  std::size_t queued = 0;
  for (int i = 0; i < 20000; ++i) {
    queued += handle_remote_command(hub_, paired_, bytes_of(datagram(i)), "192.168.1.20", t0 + milliseconds(i / 20));
  }
  EXPECT_EQ(queued, 4u);
  EXPECT_EQ(tasks(), 4u);

  struct Step {
    int action;
    int at_ms;
    bool carried_out;
  };
  const Step steps[] = {
      {0, 999, false},  // the same action within a second of the last one
      {0, 1000, true},  // a second later it is obeyed again
      {0, 1500, false},
      {1, 1001, true},  {2, 1002, true}, {3, 1003, true},
      {0, 2000, true},  // the commands of 1000 ms and before no longer count
      {1, 2001, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(handle_remote_command(hub_, paired_, bytes_of(datagram(step.action)), "192.168.1.20", t0 + milliseconds(step.at_ms)),
              step.carried_out);
  }
  // The gate alone: at most four commands within any second, whatever their actions.
  RemoteCommandGate gate;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(gate.admit("a" + std::to_string(i), t0)) << i;
  EXPECT_FALSE(gate.admit("a4", t0 + milliseconds(999)));
  EXPECT_TRUE(gate.admit("a4", t0 + milliseconds(1000)));
}

TEST_F(RemoteCommandTest, QueuedTasksCallTheFrontEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"start_stream", "obs_frontend_streaming_start"},
      {"stop_stream", "obs_frontend_streaming_stop"},
      {"start_record", "obs_frontend_recording_start"},
      {"stop_record", "obs_frontend_recording_stop"},
  };
  for (const auto& [action, call] : cases) {
    const std::size_t before = fake_->count(call);
    remote_command_task(action)(nullptr);
    EXPECT_EQ(fake_->count(call), before + 1) << action;
  }
}

TEST(StatusLine, ExactText) {
  EXPECT_EQ(status_line({}),
            "{\"obs_connected\":true,\"receiving_from\":\"\",\"fps\":0.0,\"width\":0,\"height\":0,"
            "\"codec\":\"\",\"hdr\":false,\"dropped\":0,\"updated_unix\":0}\n");
  StatusSnapshot s;
  s.receiving_from = "192.168.1.20";
  s.codec = "H.265 (HEVC)";
  s.fps = 59.94f;
  s.width = 3840;
  s.height = 2160;
  s.hdr = true;
  EXPECT_EQ(status_line(s),
            "{\"obs_connected\":true,\"receiving_from\":\"192.168.1.20\",\"fps\":59.939998626708984,"
            "\"width\":3840,\"height\":2160,\"codec\":\"H.265 (HEVC)\",\"hdr\":true,\"dropped\":0,"
            "\"updated_unix\":0}\n");
  s.fps = 60;
  s.codec = "a\"b";
  EXPECT_NE(status_line(s).find("\"fps\":60.0,"), std::string::npos);
  EXPECT_NE(status_line(s).find("\"codec\":\"a\\\"b\""), std::string::npos);
}

TEST(StatusLine, OneReportIsOneConnectionWithOneLine) {
  auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error_text();
  const std::uint16_t port = listener->local_address()->port;
  std::string received;
  std::thread app([&] {
    auto conn = listener->accept_for(std::chrono::milliseconds(5000));
    if (!conn || !*conn) return;
    TcpStream& stream = (*conn)->stream;
    (void)stream.set_receive_timeout(std::chrono::seconds(5));
    std::array<std::uint8_t, 256> buf{};
    while (received.find('\n') == std::string::npos) {
      auto got = stream.read_some(buf);
      if (!got || *got == 0) break;
      received.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    (void)stream.write_all(std::string_view("{\"ok\":true}\n"));
  });
  StatusSnapshot s;
  s.receiving_from = "10.0.0.5";
  s.codec = "H.264 (AVC)";
  s.width = 1280;
  s.height = 720;
  status_report(s, port);
  app.join();
  EXPECT_EQ(received, status_line(s));
}

TEST(StatusLine, NoApplicationCostsOneRefusedConnection) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    port = listener->local_address()->port;
  }
  const auto start = std::chrono::steady_clock::now();
  status_report({}, port);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kq
