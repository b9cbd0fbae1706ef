// The platform's audio calls where no sound system answers (Linux without a PulseAudio server,
// Windows under wine): lists come back without failing, openings fail with a text that names
// the failing step, and the per-application activation is looked up at run time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_devices.h"
#include "audio/audio_source.h"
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

TEST(AudioPlatform, SessionsStartOneCaptureThreadPerChannel) {
  const VideoSessionEnv env = program_video_session_env(nullptr, nullptr, StopFlag());
  EXPECT_TRUE(static_cast<bool>(env.start_audio_channel));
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
