/*
 * Fills the session and hotkey environments from process-wide services. Each VideoSessionEnv
 * callable holds shared pointers to the runtime state and control, so they outlive the caller.
 * Send targets are rebuilt on each call from the authenticated destinations, the configured peer
 * and the paired store.
 */
#include "session/session_wiring.h"

#include <string>
#include <utility>

#include "audio/channel_capture.h"
#include "config/channels.h"
#include "config/log.h"
#include "config/paired_store.h"
#include "config/settings.h"
#include "net/media_sender.h"
#include "net/media_targets.h"
#include "webcam/webcam_stream.h"

namespace kq {

std::vector<SocketAddress> current_send_targets(SharedState& shared) {
  // The paired store is read only if compose_send_targets calls this callable.
  return compose_send_targets(shared.media_destinations.get(), config_snapshot().target_peer_ip,
                              [] {
                                std::vector<std::string> ips;
                                for (const PairedDevice& d : load_paired_store()) ips.push_back(d.ip);
                                return ips;
                              });
}

VideoSessionEnv program_video_session_env(std::shared_ptr<SharedState> shared,
                                          std::shared_ptr<StreamerControl> control,
                                          const StopFlag& stop) {
  VideoSessionEnv env;
  // Each call takes a fresh snapshot, so the session sees setting changes while it runs.
  env.settings = [] { return config_snapshot(); };
  env.audio_channels = [] { return get_audio_channels(); };
  env.send_targets = [shared] { return current_send_targets(*shared); };
  env.privacy = [shared] { return shared->privacy.load(); };
  env.take_keyframe_request = [shared] { return shared->take_keyframe_request(); };
  env.publish_stats = [shared, control, stop](const StreamStats& stats) {
    // while_current checks this session's stop flag, so a session that has been replaced cannot
    // overwrite the running one's figures.
    control->while_current(stop, [&] { shared->stats.set(stats); });
  };
  env.report_error = [control](std::string text) { control->set_last_error(std::move(text)); };
  env.log = [](const std::string& line) { write_log(line); };
  env.start_media_sender = [](FrameReceiver frames, std::shared_ptr<MediaTargets> targets,
                              UdpSocket socket, SentBytes sent) {
    start_video_sender(std::move(frames), std::move(targets), std::move(socket), std::move(sent));
  };
  env.start_audio_channel = [](const AudioChannelInfo& channel, const StopFlag& channel_stop,
                               std::shared_ptr<MediaTargets> targets) {
    start_audio_channel_thread(channel, channel_stop, std::move(targets), program_channel_capture_env());
  };
  env.start_webcam = [](const StopFlag& session, std::shared_ptr<MediaTargets> targets) {
    start_webcam_thread(session, std::move(targets));
  };
  return env;
}

// Uses the process-wide runtime state and session control.
Status run_program_video_session(const StopFlag& stop) {
  return run_video_pipeline(stop, program_video_session_env(shared_state(), streamer_control(), stop));
}

PrivacyHotkeyEnv program_privacy_hotkey_env() {
  // repaint_badge stays empty, so privacy_chord_pressed skips it.
  PrivacyHotkeyEnv env;
  // Returns the new privacy state, which privacy_chord_pressed uses to choose its log text.
  env.flip_privacy = [] { return toggle_privacy(); };
  env.log = [](const std::string& line) { write_log(line); };
  return env;
}

}  // namespace kq
