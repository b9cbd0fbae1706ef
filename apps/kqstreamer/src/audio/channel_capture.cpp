/*
 * Runs each audio channel's capture on its own detached thread. The thread opens the channel's
 * source through a ChannelCaptureEnv, converts every drained buffer at the channel's current gain
 * into the packetizer, and sends the packets to each current target over one UDP socket. After a
 * failure it reopens the source, until its stop flag is set. A process-wide registry lists running
 * threads by stop flag and channel id: it refuses a second thread for the same pair, and holds a
 * thread back while any thread with a different flag is still running.
 */
#include "audio/channel_capture.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/audio_devices.h"
#include "audio/packetizer.h"
#include "config/channels.h"
#include "config/log.h"
#include "kq/proto/media.h"
#include "audio/channel_levels.h"

namespace kq {

ChannelCaptureEnv program_channel_capture_env() {
  ChannelCaptureEnv env;
  env.open_source = [](const AudioChannelInfo& channel) {
    return open_channel_source(channel.kind, channel.target);
  };
  env.channels = [] { return get_audio_channels(); };
  env.set_level = [](std::uint16_t id, float level) { set_channel_level(id, level); };
  // An empty optional clears the channel's capture state instead of setting one.
  env.set_state = [](std::uint16_t id, std::optional<ChannelCaptureState> state) {
    if (state) {
      set_channel_capture_state(id, std::move(*state));
    } else {
      clear_channel_capture_state(id);
    }
  };
  env.log = [](const std::string& line) { write_log(line); };
  return env;
}

ChannelCaptureState failed_capture_state(const AudioChannelInfo& channel, const std::string& text) {
  // This is an exact match against the text activate_process_loopback returns when the target
  // process is absent, so a not-yet-running app shows as waiting instead of error.
  const bool waiting = text == waiting_for_app_text(channel.target);
  return {waiting ? CaptureActivity::waiting : CaptureActivity::error, text};
}

std::string channel_failure_line(const AudioChannelInfo& channel, const std::string& text) {
  // The channel's name is the user's, the text may quote a program's name: neither may break,
  // hide or reorder the line.
  return "[AUDIO] Canal '" + log_safe(channel.name) + "' (" + std::to_string(channel.id) + "): " +
         log_safe(text, 400);
}

std::string channel_recovered_line(const AudioChannelInfo& channel) {
  return channel_failure_line(channel, "captura restablecida");
}

// Only a change of text is logged: failing with A, A, then B yields lines for A and B only.
// opened() logs a recovery line once, and only after some failure.
std::optional<std::string> ChannelCaptureLog::failed(const AudioChannelInfo& channel, const std::string& text) {
  if (last_failure_ == text) return std::nullopt;
  last_failure_ = text;
  return channel_failure_line(channel, text);
}

std::optional<std::string> ChannelCaptureLog::opened(const AudioChannelInfo& channel) {
  if (!last_failure_) return std::nullopt;
  last_failure_.reset();
  return channel_recovered_line(channel);
}

// Prefers the live list's entry with the same id, so gain and mute changes apply during capture. A
// channel missing from the list keeps its own settings, and muted gives 0.
float effective_gain(const AudioChannelInfo& own, const std::vector<AudioChannelInfo>& list) {
  const AudioChannelInfo* source = &own;
  for (const AudioChannelInfo& entry : list) {
    if (entry.id == own.id) {
      source = &entry;
      break;
    }
  }
  return source->muted ? 0.0f : source->gain;
}

namespace {

using Clock = std::chrono::steady_clock;

// One attempt: open, then capture until the flag is set (success) or a call fails.
Status capture_attempt(const AudioChannelInfo& channel, const StopFlag& stop,
                       const MediaTargets& targets, UdpSocket& socket,
                       AudioPacketizer& packetizer, Clock::time_point origin,
                       ChannelCaptureLog& log, const ChannelCaptureEnv& env) {
  auto source = env.open_source(channel);
  if (!source) return source.error();
  if (auto line = log.opened(channel); line && env.log) env.log(*line);
  if (env.set_state) env.set_state(channel.id, ChannelCaptureState{CaptureActivity::capturing, ""});
  ChannelConverter converter((*source)->format());
  // Drops samples left pending from a failed attempt, so they are not sent ahead of the reopened
  // stream.
  packetizer.clear_pending();
  auto last_level = Clock::now();

  // Timestamps count from origin, which is fixed once per channel thread, so they keep rising
  // across reopened attempts.
  const auto now_us = [origin] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count());
  };
  const auto send = [&](std::span<const std::uint8_t> datagram) {
    // A fresh snapshot per flush lets targets change during capture. Send failures are ignored, so
    // one bad address does not end the attempt.
    for (const SocketAddress& to : targets.snapshot()) (void)socket.send_to(datagram, to);
  };

  while (!stop.is_set()) {
    std::this_thread::sleep_for(env.poll);
    Status drained = (*source)->drain([&](const CapturedBuffer& buffer) {
      // The channel list is read again for every buffer, so a gain change reaches the next buffer
      // converted.
      const float gain = effective_gain(channel, env.channels ? env.channels() : std::vector<AudioChannelInfo>{});
      converter.convert(buffer.data, buffer.frames, buffer.silent, gain, packetizer.pending());
    });
    if (!drained) return drained;
    packetizer.flush(now_us, send);
    // The peak is published at most every 60 ms. The check runs only after each poll, so the
    // spacing is also at least one poll interval.
    if (Clock::now() - last_level >= std::chrono::milliseconds(60)) {
      if (env.set_level) env.set_level(channel.id, converter.take_peak());
      last_level = Clock::now();
    }
  }
  return ok_status();
}

}  // namespace

void audio_channel_capture(const AudioChannelInfo& channel, const StopFlag& stop,
                           const std::shared_ptr<MediaTargets>& targets,
                           const ChannelCaptureEnv& env) {
  // Port 0 lets the system pick a port. If binding fails, the thread ends without publishing any
  // state.
  auto socket = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  if (!socket) return;
  const auto origin = Clock::now();
  AudioPacketizer packetizer(kMagicAudio, channel.id);
  const auto level = [&](float value) {
    if (env.set_level) env.set_level(channel.id, value);
  };

  ChannelCaptureLog log;
  for (;;) {
    if (stop.is_set()) break;
    Status attempt = capture_attempt(channel, stop, *targets, *socket, packetizer, origin, log, env);
    if (attempt) break;  // left on the flag
    // On failure: log once per new text, publish a waiting or error state, zero the meter, then
    // wait before retrying.
    if (auto line = log.failed(channel, attempt.error_text()); line && env.log) env.log(*line);
    if (env.set_state) env.set_state(channel.id, failed_capture_state(channel, attempt.error_text()));
    level(0.0f);
    bool stopped = false;
    // The retry wait is split into retry_steps sleeps, so a set flag is noticed within one
    // retry_step.
    for (int i = 0; i < env.retry_steps && !stopped; ++i) {
      if (stop.is_set()) stopped = true;
      else std::this_thread::sleep_for(env.retry_step);
    }
    if (stopped) break;
  }
  // On exit the meter is zeroed and the channel's state cleared.
  level(0.0f);
  if (env.set_state) env.set_state(channel.id, std::nullopt);
}

// ---- Threads by session ----

namespace {

struct RunningChannel {
  StopFlag stop;
  std::uint16_t id;
};

struct ChannelThreads {
  std::mutex lock;
  std::condition_variable changed;
  // A list keeps each entry's iterator valid while others are inserted or erased. Each thread
  // erases its own entry through that iterator.
  std::list<RunningChannel> running;
};

ChannelThreads& channel_threads() {
  // Allocated and never destroyed, so detached threads can still lock it while static objects are
  // torn down at exit.
  static ChannelThreads* threads = new ChannelThreads();
  return *threads;
}

}  // namespace

std::size_t running_audio_channel_threads() {
  auto& threads = channel_threads();
  std::lock_guard<std::mutex> guard(threads.lock);
  return threads.running.size();
}

void start_audio_channel_thread(const AudioChannelInfo& channel, const StopFlag& stop,
                                std::shared_ptr<MediaTargets> targets, ChannelCaptureEnv env) {
  auto& threads = channel_threads();
  std::list<RunningChannel>::iterator entry;
  {
    std::lock_guard<std::mutex> guard(threads.lock);
    for (const RunningChannel& r : threads.running) {
      // The same stop flag and id means one session listed the channel twice. The second is logged
      // and not started.
      if (r.stop.same_as(stop) && r.id == channel.id) {
        if (env.log) env.log(channel_failure_line(channel, "id repetido en la lista de canales; no se captura dos veces"));
        return;
      }
    }
    entry = threads.running.insert(threads.running.end(), RunningChannel{stop, channel.id});
  }
  auto body = [channel, stop, targets = std::move(targets), env, entry] {
    auto& registry = channel_threads();
    {
      // Earlier sessions' threads end first (their flags are set before a new session starts).
      std::unique_lock<std::mutex> guard(registry.lock);
      for (;;) {
        bool older = false;
        for (const RunningChannel& r : registry.running) {
          if (!r.stop.same_as(stop)) older = true;
        }
        // It also proceeds once its own flag is set, and rechecks at least every 50 ms besides
        // each notify.
        if (!older || stop.is_set()) break;
        registry.changed.wait_for(guard, std::chrono::milliseconds(50));
      }
    }
    audio_channel_capture(channel, stop, targets, env);
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.running.erase(entry);
    registry.changed.notify_all();
  };
  // If the thread cannot be created, the entry is removed and waiters are notified, so the
  // registry does not count it as running.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> guard(threads.lock);
      threads.running.erase(entry);
      threads.changed.notify_all();
    }
    if (env.log) env.log(channel_failure_line(channel, "no se pudo crear el hilo de captura"));
  }
}

}  // namespace kq
