// The program's wiring of the session body and the hotkey to the runtime state and the session
// control.
#include <gtest/gtest.h>

#include <thread>

#include "config_test_support.h"
#include "session/session_wiring.h"

namespace kq {
namespace {

TEST(VideoSessionWiring, FlagsAndFiguresGoToTheRuntimeState) {
  auto shared = std::make_shared<SharedState>(NetworkInfo{});
  std::vector<std::thread> threads;
  StreamerEnv control_env;
  // Runs until its stop flag is set. It stands in for a real session so that control has a current
  // stop flag to hand out.
  control_env.run_pipeline = [](const StopFlag& stop) {
    while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ok_status();
  };
  control_env.spawn = [&](std::function<void()> body) { threads.emplace_back(std::move(body)); };
  auto control = std::make_shared<StreamerControl>(control_env);
  ASSERT_TRUE(control->start().ok());
  const StopFlag stop = *control->current_stop();
  // Binds the session callbacks to the shared runtime state, the control and this session's stop
  // flag.
  const VideoSessionEnv env = program_video_session_env(shared, control, stop);
  EXPECT_TRUE(static_cast<bool>(env.start_webcam)) << "the webcam switch would do nothing";

  EXPECT_FALSE(env.privacy());
  shared->privacy = true;
  EXPECT_TRUE(env.privacy());
  shared->keyframe_request = true;
  EXPECT_TRUE(env.take_keyframe_request());
  // Reading the request consumes it.
  EXPECT_FALSE(env.take_keyframe_request());  // honoured once

  const SocketAddress receiver = *SocketAddress::parse("127.0.0.1:47922");
  shared->media_destinations.set({receiver});
  // send_targets reads whatever was last set into the shared media destinations.
  EXPECT_EQ(env.send_targets(), std::vector<SocketAddress>{receiver});

  StreamStats figures;
  figures.fps = 59.5f;
  figures.capture_mode = "DXGI";
  env.publish_stats(figures);
  // While the session is current, published figures land in shared->stats unchanged.
  EXPECT_EQ(shared->stats.get(), figures);
  env.report_error("Codificador: E_FAIL");
  // Errors the session reports become the control's last error.
  EXPECT_EQ(control->last_error(), "Codificador: E_FAIL");

  // After the stop, a late tick of the old session leaves the emptied figures alone.
  control->stop();
  figures.fps = 12.0f;
  env.publish_stats(figures);
  // Still 59.5: the late publish of 12 was dropped, not stored.
  EXPECT_EQ(shared->stats.get().fps, 59.5f);
  // Joinable only because control->stop() set the flag that ends the pipeline loop.
  for (auto& t : threads) t.join();
}

// The hotkey as the program wires it, on the process's runtime state and session hooks.
using ProgramPrivacyHotkey = testing_support::DataFolderTest;

TEST_F(ProgramPrivacyHotkey, EachPressFlipsPrivacyAsksForAKeyFrameRepaintsAndLogs) {
  int repaints = 0;
  StreamerHooks hooks;
  hooks.privacy_repaint = [&] { ++repaints; };
  // The hooks are global to the process. They are reset to empty at the end because the repaint
  // lambda refers to a local variable.
  install_streamer_hooks(hooks);
  const std::shared_ptr<SharedState> shared = shared_state();
  shared->privacy = false;
  (void)shared->take_keyframe_request();

  const PrivacyHotkeyEnv env = program_privacy_hotkey_env();
  // One press turns privacy on, requests a key frame, repaints once and writes a log line.
  privacy_chord_pressed(env);
  EXPECT_TRUE(shared->privacy.load());
  EXPECT_TRUE(shared->take_keyframe_request());
  EXPECT_EQ(repaints, 1);
  privacy_chord_pressed(env);
  EXPECT_FALSE(shared->privacy.load());
  EXPECT_TRUE(shared->take_keyframe_request()) << "every flip asks for a key frame";
  EXPECT_EQ(repaints, 2);

  const std::string log = testing_support::file_text(folder() / "kqstreamer.log");
  const std::size_t on = log.find(" [PRIVACIDAD] Modo privacidad: ACTIVO\n");
  const std::size_t off = log.find(" [PRIVACIDAD] Modo privacidad: DESACTIVADO\n");
  ASSERT_NE(on, std::string::npos) << log;
  ASSERT_NE(off, std::string::npos) << log;
  // ACTIVO must come before DESACTIVADO, matching the order of the presses.
  EXPECT_LT(on, off) << log;
  install_streamer_hooks({});
}

}  // namespace
}  // namespace kq
