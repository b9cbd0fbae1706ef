/*
 * start() makes a fresh StopFlag, stores it as the current one and spawns either the demo body or
 * run_session() with it. stop() sets and forgets that flag. A session that ends compares its own
 * flag with the stored one, and clears streaming only while it is still current. last_error_ has
 * its own lock, so run_session() can record an error while it holds session_lock_.
 */
#include "session/streamer_control.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace kq {

StreamerControl::StreamerControl(StreamerEnv env) : env_(std::move(env)) {}

Status StreamerControl::start() {
  std::lock_guard<std::mutex> guard(session_lock_);
  if (streaming_.load()) return ok_status();
  if (env_.role_is_receiver && env_.role_is_receiver()) return make_error(kReceiverRoleRefusal);
  // The old error is cleared so that last_error() shows only what this new session reports.
  set_last_error({});

  StopFlag stop;
  stop_ = stop;
  streaming_.store(true);
  // The flag is published before the spawn and under the lock, so a session that fails at once
  // waits for the lock and cannot clear the flag before it was set.
  if (env_.publish_streaming) env_.publish_streaming(true);

  if (demo_.load()) {
    spawn([this, stop] {
      if (env_.run_demo) env_.run_demo(stop);
    });
  } else {
    spawn([this, stop] { run_session(stop); });
  }
  return ok_status();
}

void StreamerControl::stop() {
  std::lock_guard<std::mutex> guard(session_lock_);
  if (stop_) {
    stop_->set();
    stop_.reset();
  }
  streaming_.store(false);
  if (env_.publish_streaming) env_.publish_streaming(false);
  if (env_.clear_stats) env_.clear_stats();
}

std::string StreamerControl::last_error() const {
  std::lock_guard<std::mutex> guard(error_lock_);
  return last_error_;
}

void StreamerControl::set_last_error(std::string text) {
  std::lock_guard<std::mutex> guard(error_lock_);
  last_error_ = std::move(text);
}

std::optional<StopFlag> StreamerControl::current_stop() const {
  std::lock_guard<std::mutex> guard(session_lock_);
  return stop_;
}

bool StreamerControl::while_current(const StopFlag& stop, const std::function<void()>& action) {
  std::lock_guard<std::mutex> guard(session_lock_);
  if (!stop_ || !stop_->same_as(stop) || stop.is_set()) return false;
  action();
  return true;
}

void StreamerControl::run_session(StopFlag stop) {
  Status result = env_.run_pipeline ? env_.run_pipeline(stop)
                                    : Status(make_error("Sin canal de video"));
  if (!result && env_.log) env_.log("[STREAM] Detenido por error: " + result.error_text());
  // From here on, while_current() calls with this session's flag return false, even before the
  // lock below is taken.
  stop.set();
  std::lock_guard<std::mutex> guard(session_lock_);
  const bool current = stop_ && stop_->same_as(stop);
  // A newer session owns the error text and the flags; an old one ending late touches neither.
  if (!result && (current || !stop_)) set_last_error(result.error_text());
  if (current) {
    streaming_.store(false);
    if (env_.publish_streaming) env_.publish_streaming(false);
  }
}

void StreamerControl::spawn(std::function<void()> body) {
  if (env_.spawn) {
    env_.spawn(std::move(body));
    return;
  }
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::abort();  // the program cannot run without its threads
  }
}

bool flip_flag(std::atomic<bool>& flag) {
  bool old = flag.load();
  // On failure compare_exchange_weak reloads old with the current value, so each retry flips the
  // latest state; spurious failures just loop again.
  while (!flag.compare_exchange_weak(old, !old)) {
  }
  return !old;
}

}  // namespace kq
