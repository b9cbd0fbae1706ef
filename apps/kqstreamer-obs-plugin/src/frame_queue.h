// ReceivedFrame, one compressed picture as it came off the network, and the bounded queue that
// carries it from the receiving threads to a decode worker. Producers never wait: a frame that
// finds the queue full is dropped. The consumer waits with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kq {

struct ReceivedFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t timestamp_us = 0;
  std::uint32_t frame_no = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;  // 0 HEVC, 1 H.264, 2 AV1
  std::uint8_t flags = 0;  // bit 0 key frame, bit 1 HDR, bit 2 privacy picture
  std::string sender_ip;
};

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // False (and the frame is dropped) when the queue is full or its consumer is gone.
  bool try_push(ReceivedFrame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || frames_.size() >= capacity_) return false;
      frames_.push_back(std::move(frame));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest frame, waiting at most `timeout` for one.
  std::optional<ReceivedFrame> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
    ReceivedFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // The consumer is gone: later frames are refused and the queued ones freed.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    frames_.clear();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReceivedFrame> frames_;
  bool closed_ = false;
};

}  // namespace kq
