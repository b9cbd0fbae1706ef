// The platform's audio calls where no sound system answers (Linux without a PulseAudio server,
// Windows under wine): lists come back without failing, openings fail with a text that names
// the failing step, and the per-application activation is looked up at run time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_source.h"
#include "audio/channel_capture.h"
#include "audio/return_audio.h"
#include "config_test_support.h"
#include "kq/json.h"
#include "session/session_wiring.h"

namespace kq {
namespace {

void no_sound_server() {
#ifndef _WIN32
  setenv("PULSE_SERVER", "unix:/nonexistent/kq-no-pulse", 1);
#endif
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(AudioPlatform, ListsNeverFail) {
  no_sound_server();
  for (const auto flow : {EndpointFlow::render, EndpointFlow::capture}) {
    int defaults = 0;
    for (const AudioEndpointInfo& e : list_audio_endpoints(flow)) defaults += e.is_default ? 1 : 0;
    EXPECT_LE(defaults, 1);
  }
  for (const AudioAppInfo& a : list_audio_apps()) EXPECT_FALSE(a.exe.empty());
}

TEST(AudioPlatform, OpeningsFailWithTheirTexts) {
  no_sound_server();
  auto missing = open_channel_source(AudioChannelKind::app_include, "  no-such-program-kq ");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "Esperando que abra   no-such-program-kq ");
  auto empty = open_channel_source(AudioChannelKind::device_exclude_app, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error_text(), "Esperando que abra ");

  // This test program itself is a running process: the activation is tried for real. Where
  // the system offers no per-application loopback, or no sound at all, it fails with one of
  // the activation's texts; it never crashes or hangs past its 3 s wait.
  auto own = open_channel_source(AudioChannelKind::app_include, "kqstreamer_tests");
  if (!own.ok()) {
    const std::string& t = own.error_text();
    EXPECT_TRUE(starts_with(t, "ActivateAudioInterfaceAsync: ") || t == "Timeout activando captura por app" ||
                starts_with(t, "Audio por app: ") || starts_with(t, "Init loopback proceso: ") ||
                starts_with(t, "PulseAudio: "))
        << t;
  }
}

// The session's channel threads as the program starts them: one capture thread per channel,
// each opening its own channel's source, none for a repeated id, all ending with the session.
class AudioSessionThreads : public testing_support::DataFolderTest {};

TEST_F(AudioSessionThreads, SessionsStartOneCaptureThreadPerChannel) {
  no_sound_server();
  const auto eventually = [](const auto& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  };
  // The published states of this test's channels (ids no other test uses).
  const auto states = [] {
    std::map<std::uint16_t, ChannelCaptureState> mine;
    for (auto& [id, state] : channel_capture_states()) {
      if (id >= 901 && id <= 903) mine[id] = state;
    }
    return mine;
  };
  const std::size_t before = running_audio_channel_threads();
  const StopFlag session;
  const VideoSessionEnv env = program_video_session_env(nullptr, nullptr, session);
  ASSERT_TRUE(static_cast<bool>(env.start_audio_channel));
  const auto targets = std::make_shared<MediaTargets>();
  const std::vector<AudioChannelInfo> channels = {
      {901, "Juego", AudioChannelKind::app_include, "no-such-program-kq-901"},
      {902, "Chat", AudioChannelKind::app_include, "no-such-program-kq-902"},
      {901, "Repetido", AudioChannelKind::app_include, "no-such-program-kq-903"},
  };
  for (const AudioChannelInfo& channel : channels) env.start_audio_channel(channel, session, targets);
  EXPECT_EQ(running_audio_channel_threads(), before + 2) << "one thread per channel id";

  // Each thread opens its own channel's program and waits for it.
  ASSERT_TRUE(eventually([&] { return states().size() == 2; })) << states().size();
  const std::map<std::uint16_t, ChannelCaptureState> expected = {
      {901, {CaptureActivity::waiting, "Esperando que abra no-such-program-kq-901"}},
      {902, {CaptureActivity::waiting, "Esperando que abra no-such-program-kq-902"}},
  };
  EXPECT_EQ(states(), expected);

  session.set();
  EXPECT_TRUE(eventually([&] { return running_audio_channel_threads() == before; }));
  EXPECT_TRUE(eventually([&] { return states().empty(); }));
}

}  // namespace
}  // namespace kq

// The tray's return-audio switch: flips the setting in one step and saves it to config.json.
namespace kq {
namespace {

class ReturnAudioSwitch : public testing_support::DataFolderTest {};

TEST_F(ReturnAudioSwitch, FlipsAndSavesTheSetting) {
  const bool before = config_snapshot().return_audio_enabled;
  EXPECT_EQ(toggle_return_audio(), !before);
  EXPECT_EQ(config_snapshot().return_audio_enabled, !before);
  auto saved = parse_json(testing_support::file_text(folder() / "config.json"));
  ASSERT_TRUE(saved.ok());
  const JsonValue* stored = saved->find("return_audio_enabled");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->as_bool(), !before);
  EXPECT_FALSE(set_return_audio_enabled(false));
  EXPECT_TRUE(set_return_audio_enabled(true));
  EXPECT_EQ(toggle_return_audio(), false);
  set_return_audio_enabled(before);
}

}  // namespace
}  // namespace kq
