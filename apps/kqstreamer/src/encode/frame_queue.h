// The hand-off between the video pipeline and the media sender: one encoded access unit
// (EncodedFrame) and the short queue it travels on.
//
// The queue holds at most two frames. Putting never waits: a frame that finds the queue full
// is dropped and the queued ones stay, so a slow network costs frames, not latency. The
// pipeline owns the sending end; when it lets go of it the queue closes, and the media sender
// ends once it has taken what was left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kq/proto/media.h"  // kFrameKey, kFrameHdr, kFramePrivacy: the flag bits

namespace kq {

struct EncodedFrame {
  std::vector<std::uint8_t> payload;  // the access unit exactly as the encoder produced it
  std::uint64_t timestamp_us = 0;     // microseconds from the pipeline's start to queuing
  std::uint32_t frame_no = 0;         // the session's count of encoded frames, from 1
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;  // VideoCodec index: 0 HEVC, 1 H.264, 2 AV1
  std::uint8_t flags = 0;  // kFrameKey | kFrameHdr | kFramePrivacy
};

inline constexpr std::size_t kFrameQueueCapacity = 2;

namespace detail {
struct FrameQueueState {
  explicit FrameQueueState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<EncodedFrame> frames;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The producer's end. Move-only; destroying it (or calling close) closes the queue.
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() { close(); }

  // Offers a frame without waiting. False when the frame was dropped: the queue is full, the
  // receiver is gone, or this end is closed.
  bool offer(EncodedFrame frame);

  // Whether an offer made now would be taken. Only the producer adds frames, so the answer
  // stays true until its next offer.
  bool has_room() const;

  // Lets go of the queue: the receiver takes what is queued and then sees the end.
  void close();

 private:
  std::shared_ptr<detail::FrameQueueState> state_;
};

// The consumer's end. Move-only; destroying it makes later offers drop their frames.
class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver() { release(); }

  // Waits for the next frame, as long as it takes. Nothing once the queue is closed and empty.
  std::optional<EncodedFrame> take();

 private:
  void release();
  std::shared_ptr<detail::FrameQueueState> state_;
};

// A new queue with room for `capacity` frames (at least 1), as its two ends.
std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity = kFrameQueueCapacity);

}  // namespace kq
