// Starting and stopping the streaming session, its last error, and privacy mode.
//
// A session is one thread that runs the video pipeline until its StopFlag is set or the
// pipeline fails. Every transition (start, stop, a session ending on its own) happens under one
// lock, so two concurrent starts start one session and an old session that ends late never
// clears the flags of a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kq/result.h"
#include "base/stop_flag.h"

namespace kq {

// The refusal when this computer is set up as the receiving side.
inline constexpr const char* kReceiverRoleRefusal =
    "Esta computadora está en modo PC de Streaming (receptor).";

// What a session needs of the rest of the program. Every member may be left empty.
struct StreamerEnv {
  // The real session body (the video pipeline): returns when the flag is set (success) or on a
  // failure (its error text).
  std::function<Status(const StopFlag&)> run_pipeline;
  // The simulated session of the demonstration mode.
  std::function<void(const StopFlag&)> run_demo;
  // True when the settings' role refuses streaming.
  std::function<bool()> role_is_receiver;
  // Publishes the session state to the runtime state's `streaming` flag.
  std::function<void(bool)> publish_streaming;
  // Puts the stream figures back to their empty state.
  std::function<void()> clear_stats;
  // One log line.
  std::function<void(const std::string&)> log;
  // Runs a thread body on a new, detached thread. Empty: std::thread; a thread that cannot be
  // started ends the process.
  std::function<void(std::function<void()>)> spawn;
};

class StreamerControl {
 public:
  explicit StreamerControl(StreamerEnv env);
  StreamerControl(const StreamerControl&) = delete;
  StreamerControl& operator=(const StreamerControl&) = delete;

  // Starts a session unless one runs already (then succeeds without doing anything). Refused
  // with kReceiverRoleRefusal on the receiving side.
  Status start();

  // Sets the current session's flag and forgets it, clears `streaming` and the figures. Does not
  // wait for the session's threads.
  void stop();

  bool streaming() const { return streaming_.load(); }

  std::string last_error() const;
  // The pipeline stores its first encoder failure here too.
  void set_last_error(std::string text);

  // Set once at start-up by --demo: sessions then run the simulator.
  void set_demo(bool on) { demo_.store(on); }
  bool demo() const { return demo_.load(); }

  // The running session's flag, when there is one.
  std::optional<StopFlag> current_stop() const;

  // Runs `action` only while `stop` belongs to the running session, under the lock that stop()
  // takes: figures published this way never outlive the stop that empties them. False when the
  // session is over (nothing was run).
  bool while_current(const StopFlag& stop, const std::function<void()>& action);

 private:
  void run_session(StopFlag stop);
  void spawn(std::function<void()> body);

  StreamerEnv env_;
  mutable std::mutex session_lock_;  // guards stop_ and every change of streaming_
  std::optional<StopFlag> stop_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> demo_{false};
  mutable std::mutex error_lock_;
  std::string last_error_;
};

// Flips a flag in one atomic step and returns the new value; concurrent flips are never lost.
bool flip_flag(std::atomic<bool>& flag);

// ---- The application's one session control ----

// What the application plugs into its session control at start-up, before the first start.
struct StreamerHooks {
  // The real session body: the video pipeline.
  std::function<Status(const StopFlag&)> run_pipeline;
  // Stores one audio channel's meter level (the simulator's levels go here).
  std::function<void(std::uint16_t, float)> set_channel_level;
  // Asks the privacy badge to repaint at once.
  std::function<void()> privacy_repaint;
};

// Replaces the hooks; takes effect for the next session (and the next privacy flip).
void install_streamer_hooks(StreamerHooks hooks);

// The process-wide session control, created on first use and never freed: its sessions run the
// installed pipeline (or the simulator in demo mode) and publish to the runtime state.
std::shared_ptr<StreamerControl> streamer_control();

Status start_streaming();
void stop_streaming();
// Flips privacy mode (one atomic step), asks for a key frame and has the badge repaint; returns
// the new state.
bool toggle_privacy();

}  // namespace kq
