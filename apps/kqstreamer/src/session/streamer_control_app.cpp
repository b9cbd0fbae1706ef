// The application's session control: the session bodies and the runtime state it publishes to.
#include <mutex>

#include "config/channels.h"
#include "config/log.h"
#include "config/settings.h"
#include "net/shared_state.h"
#include "session/demo_session.h"
#include "session/streamer_control.h"

namespace kq {

namespace {

std::mutex hooks_lock;
// A function-local static, so the hooks exist on first use; every read and write of it goes
// through hooks_lock.
StreamerHooks& hooks_slot() {
  static StreamerHooks hooks;
  return hooks;
}
// Returns a copy, so callers run the hooks without holding hooks_lock; a later install reaches
// only copies taken after it.
StreamerHooks hooks_copy() {
  std::lock_guard<std::mutex> guard(hooks_lock);
  return hooks_slot();
}

DemoSettings demo_settings() {
  AppConfig config = config_snapshot();
  DemoSettings settings;
  settings.resolution = config.resolution;
  settings.fps = config.fps;
  settings.bitrate_mbps = config.bitrate_mbps;
  settings.codec = config.codec;
  settings.hdr_passthrough = config.hdr_passthrough;
  settings.window_capture = config.capture_mode == CaptureMode::wgc;
  settings.target_peer_ip = config.target_peer_ip;
  return settings;
}

void run_app_demo(const StopFlag& stop) {
  StreamerHooks hooks = hooks_copy();
  DemoEnv env;
  // Passed as a function, so each call takes a fresh config snapshot.
  env.settings = demo_settings;
  env.channels = [] { return get_audio_channels(); };
  env.set_level = hooks.set_channel_level;
  env.privacy = [] { return shared_state()->privacy.load(); };
  // Figures go through while_current(), so a stopped demo session cannot overwrite the empty
  // figures that stop() wrote under the same lock.
  env.publish_stats = [&stop](StreamStats stats) {
    streamer_control()->while_current(stop, [&] { shared_state()->stats.set(std::move(stats)); });
  };
  run_demo_session(stop, env);
}

StreamerEnv app_env() {
  StreamerEnv env;
  // The hooks are copied when the session body starts, so install_streamer_hooks() affects only
  // later sessions; with no pipeline hook the session ends with this error.
  env.run_pipeline = [](const StopFlag& stop) -> Status {
    StreamerHooks hooks = hooks_copy();
    if (!hooks.run_pipeline) return make_error("Captura de video no disponible en este equipo");
    return hooks.run_pipeline(stop);
  };
  env.run_demo = run_app_demo;
  env.role_is_receiver = [] { return config_snapshot().role == PeerRole::receiver; };
  env.publish_streaming = [](bool on) { shared_state()->streaming.store(on); };
  env.clear_stats = [] { shared_state()->stats.set(StreamStats{}); };
  env.log = [](const std::string& line) { write_log(line); };
  return env;
}

}  // namespace

void install_streamer_hooks(StreamerHooks hooks) {
  std::lock_guard<std::mutex> guard(hooks_lock);
  hooks_slot() = std::move(hooks);
}

// The language makes the first call's construction thread-safe; every later call returns the same
// control.
std::shared_ptr<StreamerControl> streamer_control() {
  static const std::shared_ptr<StreamerControl> control =
      std::make_shared<StreamerControl>(app_env());
  return control;
}

Status start_streaming() { return streamer_control()->start(); }

void stop_streaming() { streamer_control()->stop(); }

bool toggle_privacy() {
  std::shared_ptr<SharedState> state = shared_state();
  // The key-frame request lets the switch between screen and curtain start with a picture that
  // decodes on its own.
  bool on = flip_flag(state->privacy);
  state->keyframe_request.store(true);
  if (StreamerHooks hooks = hooks_copy(); hooks.privacy_repaint) hooks.privacy_repaint();
  return on;
}

}  // namespace kq
