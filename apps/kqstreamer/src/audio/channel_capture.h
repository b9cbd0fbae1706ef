// The capture thread of one audio channel during a streaming session: opens the channel's
// source, converts to 48 kHz stereo 16-bit with the channel's current gain and mute, meters the
// level and sends every 10 ms as a "KQA1" datagram to each media destination. A failure drops
// the level to 0 and a new attempt follows 2 s later; only the session's StopFlag ends the
// thread. The log gets a failure when its text differs from the one logged last, and one line
// when the capture works again, so a source that stays unavailable (no sound server, a program
// not running) gives one line instead of one every 2 s. The thread publishes what it is doing
// after every attempt (capturing, waiting for its program, the error text) for the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "kq/net/socket.h"
#include "kq/proto/records.h"
#include "net/media_targets.h"
#include "audio/channel_levels.h"
#include "base/stop_flag.h"

namespace kq {

struct ChannelCaptureEnv {
  // Opens the channel's capture client (open_channel_source in the program).
  std::function<Result<std::unique_ptr<AudioSource>>(const AudioChannelInfo&)> open_source;
  // The current channel list (get_audio_channels); gain and mute are taken from it.
  std::function<std::vector<AudioChannelInfo>()> channels;
  // The meters (set_channel_level).
  std::function<void(std::uint16_t, float)> set_level;
  // What the thread is doing (set_channel_capture_state); nothing when it ends
  // (clear_channel_capture_state).
  std::function<void(std::uint16_t, std::optional<ChannelCaptureState>)> set_state;
  // One log line (write_log).
  std::function<void(const std::string&)> log;
  // Sleep between drains, and the wait after a failure (steps x step).
  std::chrono::milliseconds poll{5};
  std::chrono::milliseconds retry_step{100};
  int retry_steps = 20;
};

// The program's environment: platform capture, the channel list, the meters and the log.
ChannelCaptureEnv program_channel_capture_env();

// The log line of a failed attempt (any channel line): the name and the text through log_safe.
std::string channel_failure_line(const AudioChannelInfo& channel, const std::string& text);

// The log line of an attempt that opened its source after failures were logged.
std::string channel_recovered_line(const AudioChannelInfo& channel);

// What one channel's thread has told the log of its attempts: the lines to write, or nothing
// when the log says so already.
class ChannelCaptureLog {
 public:
  // A failed attempt: its line, unless the last line was this same failure.
  std::optional<std::string> failed(const AudioChannelInfo& channel, const std::string& text);
  // An attempt that opened its source: the recovery line, when the last line was a failure.
  std::optional<std::string> opened(const AudioChannelInfo& channel);

 private:
  std::optional<std::string> last_failure_;  // none before the first failure and after a recovery
};

// The state a failed attempt leaves: waiting when the channel's program is not running (the
// platform's "Esperando que abra ..." text for its target), else the error text.
ChannelCaptureState failed_capture_state(const AudioChannelInfo& channel, const std::string& text);

// The effective gain now: the first entry of `list` with the channel's id gives gain and mute,
// else the thread's own copy; 0 when muted.
float effective_gain(const AudioChannelInfo& own, const std::vector<AudioChannelInfo>& list);

// The thread body (see the top of this file).
void audio_channel_capture(const AudioChannelInfo& channel, const StopFlag& stop,
                           const std::shared_ptr<MediaTargets>& targets,
                           const ChannelCaptureEnv& env);

// Starts the capture thread of one channel of the session whose flag is `stop`. Before it
// opens anything the new thread waits until every capture thread of earlier sessions has
// ended, so a quick stop and start never has two threads sending the same channel id; a
// second channel with an id this session already streams is not started (logged).
void start_audio_channel_thread(const AudioChannelInfo& channel, const StopFlag& stop,
                                std::shared_ptr<MediaTargets> targets, ChannelCaptureEnv env);

// How many capture threads started by start_audio_channel_thread are still running.
std::size_t running_audio_channel_threads();

}  // namespace kq
