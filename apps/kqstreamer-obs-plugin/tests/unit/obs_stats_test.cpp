/*
 * Tests turning the fake OBS state into report figures, choosing report destinations and sending
 * reports. gather_obs_figures reads render figures and enumerates outputs through an ObsApi table.
 * A ReportClock carries the previous report time and byte count from one call to the next, so each
 * bitrate is the byte difference between two reports. fakeobs::state() is global and guarded by
 * its mutex, and the fixture resets it around every test. The destination and report tests change
 * the shared hub's peers and clear them again at the end.
 */
#include "obs/obs_stats.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "fake_obs_api.h"
#include "hub/hub.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ObsStatsTest : public ::testing::Test {
 protected:
  // Render figures are reset under the fake state's lock. With previous set to t0_, a first report
  // at t0_ + 1000 ms spans one second.
  void SetUp() override {
    auto& s = fakeobs::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.outputs.clear();
    s.active_fps = 59.94;
    s.average_frame_time_ns = 2'500'000;
    s.lagged_frames = 0;
    s.total_frames = 0;
    api_ = test::fake_obs_table();
    clock_.previous = t0_;
  }
  // The outputs list holds pointers to obs::Output objects local to each test, so it must be
  // emptied before they go out of scope.
  void TearDown() override {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    fakeobs::state().outputs.clear();
  }
  void set_outputs(std::vector<obs::Output*> outputs) {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    fakeobs::state().outputs = std::move(outputs);
  }

  ObsApi api_;
  ReportClock clock_;
  Clock::time_point t0_ = Clock::now();
};

TEST_F(ObsStatsTest, NotStreamingReportsRenderFiguresOnly) {
  {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    fakeobs::state().lagged_frames = 30;
    fakeobs::state().total_frames = 3000;
  }
  // Fields are active, flags, dropped frames, total frames, total bytes, congestion. The output is
  // inactive, so its non-zero figures must not appear in the report.
  obs::Output idle{false, obs::OUTPUT_SERVICE | obs::OUTPUT_VIDEO, 5, 10, 999, 0.5f};
  set_outputs({&idle});
  const ObsFigures f = gather_obs_figures(api_, clock_, t0_ + milliseconds(1000));
  EXPECT_FALSE(f.streaming);
  EXPECT_FALSE(f.recording);
  EXPECT_EQ(f.fps, 59.94f);
  // 2,500,000 ns average frame time becomes 2.5 ms.
  EXPECT_EQ(f.avg_frame_ms, 2.5f);
  EXPECT_EQ(f.lagged_frames, 30u);
  EXPECT_EQ(f.total_render_frames, 3000u);
  // 30 lagged out of 3000 rendered gives 1.0 percent.
  EXPECT_EQ(f.lagged_pct, 1.0f);
  EXPECT_EQ(f.bitrate_kbps, 0.0f);
  EXPECT_EQ(f.dropped_frames, 0u);
  EXPECT_EQ(f.total_stream_frames, 0u);
  EXPECT_EQ(f.dropped_pct, 0.0f);
  EXPECT_EQ(f.congestion, 0.0f);
}

TEST_F(ObsStatsTest, RecordingIsAnActiveVideoOutputWithoutService) {
  obs::Output record{true, obs::OUTPUT_VIDEO, 0, 0, 0, 0.0f};
  obs::Output audio_only{true, 2, 0, 0, 0, 0.0f};
  set_outputs({&audio_only, &record});
  const ObsFigures f = gather_obs_figures(api_, clock_, t0_ + milliseconds(1000));
  EXPECT_TRUE(f.recording);
  EXPECT_FALSE(f.streaming);
}

// Traces the bitrate through one ReportClock. With no earlier byte count, the first report gives
// 0. Then 250,000 new bytes in 1 s give 2000 kbit/s. A falling byte count gives 0, and a report 50
// ms later is divided by at least 0.2 s. An inactive stream gives 0 and clears the stored bytes.
TEST_F(ObsStatsTest, StreamingFiguresAndBitrateAcrossReports) {
  obs::Output stream{true, obs::OUTPUT_SERVICE | obs::OUTPUT_VIDEO, 30, 3000, 1'000'000, 0.25f};
  set_outputs({&stream});
  // The first report while streaming has no rate yet.
  ObsFigures f = gather_obs_figures(api_, clock_, t0_ + milliseconds(1000));
  EXPECT_TRUE(f.streaming);
  EXPECT_EQ(f.dropped_frames, 30u);
  EXPECT_EQ(f.total_stream_frames, 3000u);
  // 30 dropped of 3000 stream frames gives 1.0 percent.
  EXPECT_EQ(f.dropped_pct, 1.0f);
  EXPECT_EQ(f.congestion, 0.25f);
  EXPECT_EQ(f.bitrate_kbps, 0.0f);
  // 250,000 bytes in one second: 2000 kbit/s.
  stream.total_bytes = 1'250'000;
  f = gather_obs_figures(api_, clock_, t0_ + milliseconds(2000));
  EXPECT_FLOAT_EQ(f.bitrate_kbps, 2000.0f);
  // A new stream: the byte count went down, no rate for this report.
  stream.total_bytes = 1000;
  f = gather_obs_figures(api_, clock_, t0_ + milliseconds(3000));
  EXPECT_EQ(f.bitrate_kbps, 0.0f);
  // Reports 50 ms apart divide by 0.2 s, not 0.05 s.
  stream.total_bytes = 1000 + 25'000;
  f = gather_obs_figures(api_, clock_, t0_ + milliseconds(3050));
  // 25,000 bytes is 200,000 bits; over 0.2 s that is 1000 kbit/s, where 0.05 s would have given
  // 4000.
  EXPECT_FLOAT_EQ(f.bitrate_kbps, 1000.0f);
  // Streaming stopped: rate 0, and the next stream starts from scratch.
  stream.active = false;
  f = gather_obs_figures(api_, clock_, t0_ + milliseconds(4050));
  EXPECT_FALSE(f.streaming);
  EXPECT_EQ(f.bitrate_kbps, 0.0f);
  // With the stored byte count cleared, the next stream's first report again has no rate.
  EXPECT_EQ(clock_.previous_bytes, 0u);
}

// Both outputs are active service outputs and the second one's figures are reported. Its negative
// frame counts become 0, and congestion is clamped to 0..1: 1.5 gives 1.0 and -0.3 gives 0.0.
TEST_F(ObsStatsTest, OutputValuesAreBoundedAndTheLastServiceOutputWins) {
  obs::Output first{true, obs::OUTPUT_SERVICE, 1, 2, 3, 0.5f};
  obs::Output second{true, obs::OUTPUT_SERVICE, -4, -5, 6, 1.5f};
  set_outputs({&first, &second});
  ObsFigures f = gather_obs_figures(api_, clock_, t0_ + milliseconds(1000));
  EXPECT_EQ(f.dropped_frames, 0u);
  EXPECT_EQ(f.total_stream_frames, 0u);
  EXPECT_EQ(f.congestion, 1.0f);
  second.congestion = -0.3f;
  f = gather_obs_figures(api_, clock_, t0_ + milliseconds(2000));
  EXPECT_EQ(f.congestion, 0.0f);
}

// Each missing function yields zeros or false for its figure and does not stop the other figures
// from being gathered.
TEST_F(ObsStatsTest, MissingOptionalFunctionsGiveZeros) {
  obs::Output stream{true, obs::OUTPUT_SERVICE, 30, 3000, 1'000'000, 0.25f};
  set_outputs({&stream});
  ObsApi bare = api_;
  bare.obs_get_active_fps = nullptr;
  bare.obs_get_average_frame_time_ns = nullptr;
  bare.obs_get_lagged_frames = nullptr;
  bare.obs_get_total_frames = nullptr;
  bare.obs_enum_outputs = nullptr;
  ObsFigures f = gather_obs_figures(bare, clock_, t0_ + milliseconds(1000));
  EXPECT_EQ(f.fps, 0.0f);
  EXPECT_EQ(f.avg_frame_ms, 0.0f);
  EXPECT_FALSE(f.streaming);
  EXPECT_EQ(f.total_stream_frames, 0u);

  // Without obs_output_active the enumeration stops at the first output.
  ObsApi no_active = api_;
  no_active.obs_output_active = nullptr;
  // An unchanged call count for obs_output_get_flags shows no output's flags were read.
  const auto before = fakeobs::state().count("obs_output_get_flags");
  f = gather_obs_figures(no_active, clock_, t0_ + milliseconds(2000));
  EXPECT_FALSE(f.streaming);
  EXPECT_EQ(fakeobs::state().count("obs_output_get_flags"), before);

  // Without the per-output figures only the flag is known.
  ObsApi flags_only = api_;
  // Streaming is still detected from the flags, while dropped frames and congestion stay 0.
  flags_only.obs_output_get_frames_dropped = nullptr;
  flags_only.obs_output_get_total_frames = nullptr;
  flags_only.obs_output_get_total_bytes = nullptr;
  flags_only.obs_output_get_congestion = nullptr;
  f = gather_obs_figures(flags_only, clock_, t0_ + milliseconds(3000));
  EXPECT_TRUE(f.streaming);
  EXPECT_EQ(f.dropped_frames, 0u);
  EXPECT_EQ(f.congestion, 0.0f);
}

// The callback returns true, so enumeration continues even with a null totals or output argument.
TEST(ObsStatsCallback, NullArgumentsGoOn) {
  EXPECT_TRUE(collect_output_stats(nullptr, nullptr));
  OutputTotals totals;
  EXPECT_TRUE(collect_output_stats(&totals, nullptr));
}

// A receiver is left out, and a peer with role both counts as a sender. Equal addresses are listed
// once, so three beacons give one destination.
TEST(ObsStatsDestinations, WithoutCurrentOrChosenEverySenderButReceivers) {
  HubState state;  // a hub of its own: its registry starts empty
  const auto now = SenderRegistry::Clock::now();
  DiscoveryBeacon gamer;
  gamer.device_id = "g";
  gamer.name = "Gamer";
  gamer.ip = "10.0.0.7";
  DiscoveryBeacon obs_pc = gamer;
  obs_pc.device_id = "o";
  obs_pc.name = "Estudio";
  obs_pc.ip = "10.0.0.8";
  obs_pc.role = PeerRole::receiver;
  DiscoveryBeacon both = gamer;
  both.device_id = "b";
  both.name = "Ambos";
  both.ip = "10.0.0.7";  // same address as another sender: listed once
  both.role = PeerRole::both;
  for (const auto& b : {gamer, obs_pc, both}) state.senders.record(b, "10.0.0.1", now);
  EXPECT_EQ(report_destinations(state), (std::vector<std::string>{"10.0.0.7"}));
  // Once a peer is selected it is the only destination, and the sender list is no longer used.
  state.selected_peer.set("10.0.0.9");
  EXPECT_EQ(report_destinations(state), (std::vector<std::string>{"10.0.0.9"}));
}

// The current peer comes first and the selected one second. An empty address is skipped, and a
// repeat of the current peer is dropped.
TEST(ObsStatsDestinations, CurrentThenSelectedWithoutRepeats) {
  auto state = hub();
  struct Case {
    const char* current;
    const char* selected;
    std::vector<std::string> expected;
  } const cases[] = {
      {"10.0.0.5", "10.0.0.5", {"10.0.0.5"}},
      {"10.0.0.5", "10.0.0.6", {"10.0.0.5", "10.0.0.6"}},
      {"", "10.0.0.6", {"10.0.0.6"}},
      {"10.0.0.5", "", {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    state->current_peer.set(c.current);
    state->selected_peer.set(c.selected);
    EXPECT_EQ(report_destinations(*state), c.expected);
  }
  // hub() is shared with other tests, so both peers are cleared afterward.
  state->current_peer.set("");
  state->selected_peer.set("");
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Reports go to 127.0.0.1 on a port the system picks; nothing leaves the machine.
TEST(ObsStatsReport, OneDatagramPerDestinationAndNothingWithoutOne) {
  // Installs the fake table. The state below fixes fps at 30 with no outputs, so the expected
  // payload is exact.
  test::use_fake_obs();
  {
    std::lock_guard<std::mutex> lock(fakeobs::state().mutex);
    fakeobs::state().outputs.clear();
    fakeobs::state().active_fps = 30.0;
    fakeobs::state().average_frame_time_ns = 0;
    fakeobs::state().lagged_frames = 0;
    fakeobs::state().total_frames = 0;
  }
  // Port 0 lets the system choose. The 300 ms receive timeout ends the draining loop once no
  // datagram is left.
  auto receiver = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(receiver.ok());
  ASSERT_TRUE(receiver->set_receive_timeout(std::chrono::milliseconds(300)).ok());
  const std::uint16_t port = receiver->local_address()->port;
  auto sender = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(sender.ok());

  auto state = hub();
  const ObsApi api = test::fake_obs_table();
  ReportClock clock{Clock::now(), false, 0};
  const auto before = clock.previous;

  // No destination: nothing measured, the clock keeps the previous report.
  state->current_peer.set("");
  state->selected_peer.set("");
  // With no destination, nothing is sent and the call returns false before the clock is touched.
  EXPECT_FALSE(send_stats_report(*state, api, clock, *sender, port));
  EXPECT_EQ(clock.previous, before);

  // The same sender as current and chosen, plus an address that forms no socket address.
  state->current_peer.set("127.0.0.1");
  state->selected_peer.set("127.0.0.1");
  // Current and selected are the same address, so one datagram is sent.
  EXPECT_TRUE(send_stats_report(*state, api, clock, *sender, port));
  state->current_peer.set("::1");
  // Only the selected address can be sent to, so this adds one more, two in all.
  EXPECT_TRUE(send_stats_report(*state, api, clock, *sender, port));

  std::vector<std::string> got;
  std::array<std::uint8_t, 2048> buffer{};
  // receive_from fails after the timeout, which ends the loop.
  for (;;) {
    auto datagram = receiver->receive_from(buffer);
    if (!datagram) break;
    got.emplace_back(reinterpret_cast<const char*>(buffer.data()), datagram->size);
  }
  ASSERT_EQ(got.size(), 2u);
  // Only fps is non-zero, taken from the fake state set above; every other figure is zero because
  // there are no outputs.
  EXPECT_EQ(got[0],
            "KQO1{\"peer_ip\":\"\",\"streaming\":false,\"recording\":false,\"fps\":30.0,\"avg_frame_ms\":0.0,"
            "\"dropped_frames\":0,\"total_stream_frames\":0,\"dropped_pct\":0.0,\"lagged_frames\":0,"
            "\"total_render_frames\":0,\"lagged_pct\":0.0,\"bitrate_kbps\":0.0,\"congestion\":0.0,"
            "\"updated_ms_ago\":0}");
  // Clears the shared hub's peers for later tests.
  state->current_peer.set("");
  state->selected_peer.set("");
}

}  // namespace
}  // namespace kq
