// The application's session control against the real runtime state and settings.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/paired_store.h"
#include "config/settings.h"
#include "config_test_support.h"
#include "net/shared_state.h"
#include "net/media_targets.h"
#include "session/session_wiring.h"
#include "session/streamer_control.h"

namespace {

// Each case with its own data folder, so the log and the stores stay out of the user's.
using StreamerApp = kq::testing_support::DataFolderTest;

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 20000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST_F(StreamerApp, DemoSessionPublishesFiguresAndStopEmptiesThem) {
  // The settings are process-wide and earlier cases may have chosen a target peer, whose
  // address would replace the simulated peer's name.
  kq::set_target_peer_ip("");
  std::mutex lock;
  std::map<std::uint16_t, float> levels;
  kq::StreamerHooks hooks;
  hooks.set_channel_level = [&](std::uint16_t id, float level) {
    std::lock_guard<std::mutex> g(lock);
    levels[id] = level;
  };
  kq::install_streamer_hooks(hooks);
  auto control = kq::streamer_control();
  auto state = kq::shared_state();
  control->set_demo(true);

  ASSERT_TRUE(kq::start_streaming().ok());
  EXPECT_TRUE(state->streaming.load());
  ASSERT_TRUE(eventually([&] { return state->stats.get().width != 0; }));
  kq::StreamStats shown = state->stats.get();
  EXPECT_EQ(shown.width, 2560u);  // the default resolution, "native"
  EXPECT_EQ(shown.height, 1440u);
  EXPECT_EQ(shown.codec, "H.265 (HEVC)");
  EXPECT_EQ(shown.connected_peer, "MacBook Pro (Demo)");

  kq::stop_streaming();
  EXPECT_FALSE(state->streaming.load());
  EXPECT_FALSE(control->streaming());
  EXPECT_EQ(state->stats.get(), kq::StreamStats{});
  // The simulator winds down on its own and leaves every level at 0.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    if (levels.empty()) return false;
    for (auto& [id, level] : levels) {
      if (level != 0.0f) return false;
    }
    return true;
  }));
  kq::install_streamer_hooks({});
}

TEST_F(StreamerApp, PipelineFailureEndsTheSession) {
  kq::StreamerHooks hooks;
  hooks.run_pipeline = [](const kq::StopFlag&) -> kq::Status {
    return kq::make_error("Sin dispositivo D3D11");
  };
  kq::install_streamer_hooks(hooks);
  auto control = kq::streamer_control();
  auto state = kq::shared_state();
  control->set_demo(false);
  ASSERT_TRUE(kq::start_streaming().ok());
  // The session thread clears its own flag, then the page's state: a busy machine can hold it
  // between the two.
  ASSERT_TRUE(eventually([&] { return !control->streaming() && !state->streaming.load(); }));
  EXPECT_EQ(control->last_error(), "Sin dispositivo D3D11");
  std::string log = kq::testing_support::file_text(folder() / "kqstreamer.log");
  EXPECT_NE(log.find(" [STREAM] Detenido por error: Sin dispositivo D3D11\n"), std::string::npos)
      << log;
  kq::install_streamer_hooks({});
}

TEST_F(StreamerApp, PrivacyTogglesFromManyThreadsNeverLoseAFlip) {
  int repaints = 0;
  std::mutex lock;
  kq::StreamerHooks hooks;
  hooks.privacy_repaint = [&] {
    std::lock_guard<std::mutex> g(lock);
    ++repaints;
  };
  kq::install_streamer_hooks(hooks);
  auto state = kq::shared_state();
  const bool before = state->privacy.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2001; ++i) kq::toggle_privacy();
    });
  }
  for (auto& t : threads) t.join();
  // 12,006 flips: an even number, so privacy is where it started.
  EXPECT_EQ(state->privacy.load(), before);
  EXPECT_TRUE(state->take_keyframe_request());
  EXPECT_EQ(repaints, 6 * 2001);
  EXPECT_EQ(kq::toggle_privacy(), !before);
  kq::install_streamer_hooks({});
}

TEST_F(StreamerApp, SendTargetsReadsItsThreeSources) {
  auto state = kq::shared_state();
  kq::PairedDevice paired;
  paired.device_id = "0123456789abcdef";
  paired.name = "PC de OBS";
  paired.ip = "192.168.7.30";
  paired.token = std::string(48, 'a');
  ASSERT_TRUE(kq::save_paired_store({paired}));
  state->media_destinations.set({});
  (void)kq::set_target_peer_ip("");

  auto texts = [] {
    std::vector<std::string> out;
    for (const auto& a : kq::current_send_targets(*kq::shared_state())) out.push_back(a.to_string());
    return out;
  };
  EXPECT_EQ(texts(), std::vector<std::string>{"192.168.7.30:47922"});

  (void)kq::set_target_peer_ip("192.168.7.40");
  EXPECT_EQ(texts(), std::vector<std::string>{"192.168.7.40:47922"});

  state->media_destinations.set({*kq::SocketAddress::parse("192.168.7.40:47922"),
                                 *kq::SocketAddress::parse("192.168.7.50:50000")});
  EXPECT_EQ(texts(), (std::vector<std::string>{"192.168.7.40:47922", "192.168.7.50:50000"}));

  state->media_destinations.set({});
  (void)kq::set_target_peer_ip("");
}

}  // namespace
