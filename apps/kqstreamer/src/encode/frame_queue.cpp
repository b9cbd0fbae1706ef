/*
 * A bounded single-producer queue whose two ends share one state behind a mutex. offer never
 * blocks and drops the frame when the queue is full. take waits on the condition variable until
 * there is a frame or the sender has closed. Each end marks itself gone under the lock and then
 * drops its share, so the state lives until both ends have let go.
 */
#include "encode/frame_queue.h"

#include <algorithm>

namespace kq {

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    // Closing the old queue first sets sender_gone there; without that, its receiver would never
    // be woken and would wait in take forever.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool FrameSender::offer(EncodedFrame frame) {
  if (!state_) return false;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->receiver_gone || state_->frames.size() >= state_->capacity) return false;
    state_->frames.push_back(std::move(frame));
  }
  // The notify comes after the lock is released, so the woken receiver does not block on the mutex
  // at once; state_ is still held, so the state stays valid.
  state_->ready.notify_one();
  return true;
}

bool FrameSender::has_room() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> guard(state_->lock);
  return !state_->receiver_gone && state_->frames.size() < state_->capacity;
}

void FrameSender::close() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->sender_gone = true;
  }
  // Every waiter is woken before this end drops its share; the receiver's own share keeps the
  // state alive.
  state_->ready.notify_all();
  state_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<EncodedFrame> FrameReceiver::take() {
  if (!state_) return std::nullopt;
  std::unique_lock<std::mutex> guard(state_->lock);
  // The predicate guards against spurious wakeups, and because frames are checked first, queued
  // frames are handed out before the end is reported.
  state_->ready.wait(guard, [this] { return !state_->frames.empty() || state_->sender_gone; });
  if (state_->frames.empty()) return std::nullopt;
  EncodedFrame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  return frame;
}

void FrameReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->receiver_gone = true;
    // Queued payloads are freed now, and receiver_gone makes every later offer return false.
    state_->frames.clear();
  }
  state_.reset();
}

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity) {
  // A capacity of 0 becomes 1, so an offer can succeed.
  auto state = std::make_shared<detail::FrameQueueState>(std::max<std::size_t>(capacity, 1));
  return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace kq
