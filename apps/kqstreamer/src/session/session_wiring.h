// The environments of the session body and of the privacy hotkey as the running program fills
// them: settings, channels and paired devices from the settings files, flags, destinations and
// figures from the runtime state, errors into the session control, lines into the log.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kq/net/socket.h"
#include "net/shared_state.h"
#include "privacy/privacy_hotkey.h"
#include "base/stop_flag.h"
#include "session/streamer_control.h"
#include "session/video_session.h"

namespace kq {

// The session's media destinations now: the receivers that authenticated, target_peer_ip, and
// when neither gives one, every paired device.
std::vector<SocketAddress> current_send_targets(SharedState& shared);

// The environment of one session (`stop` is its flag): figures are written only while that
// session is the running one; the media sender runs on its "kq-video-tx" thread, each audio
// channel on a capture thread of its own and the webcam on its "kq-webcam-tx" thread.
VideoSessionEnv program_video_session_env(std::shared_ptr<SharedState> shared,
                                          std::shared_ptr<StreamerControl> control,
                                          const StopFlag& stop);

// One session of the program on the process-wide runtime state and session control (the
// session body to install as StreamerHooks::run_pipeline).
Status run_program_video_session(const StopFlag& stop);

// The hotkey's environment in the program: each press does what toggle_privacy does (flip,
// key-frame request, badge repaint) and writes its log line.
PrivacyHotkeyEnv program_privacy_hotkey_env();

}  // namespace kq
