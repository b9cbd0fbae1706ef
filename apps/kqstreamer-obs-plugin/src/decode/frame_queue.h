// ReceivedFrame, one compressed picture as it came off the network, and the bounded queue that
// carries it from the receiving threads to a decode worker. Producers never wait: a frame that
// finds the queue full is dropped. The consumer waits with a time-out.
//
// The queue also bounds the bytes it holds, its own and (when given) the reception's shared
// budget: to make room, the oldest frame that is not a key frame goes first, then the oldest
// frame; a frame that still finds no room is dropped. Each such drop is reported with the
// frame's sender, so that the producer can ask that sender for a key frame.
//
// A frame carries where its sender stands (hub/sender_place.h; the producer marks it): a full
// queue makes room for a frame by dropping one whose sender stands lower, and room for bytes is
// made from the frames of the senders standing lowest first, never from those of a sender
// standing higher than the new frame's. So a flood from the LAN, junk or video that decodes,
// however fast, never costs the user's own sender a frame (and the wait for a key frame that
// follows), and junk never costs a sender whose frames become pictures one.
// Frames also leave the queue by their sender's standing: the oldest frame of the senders
// standing highest goes first (or an older frame of that same sender, so that each sender's
// frames keep their order), strangers' frames last, so the consumer takes up a sender's frames
// before strangers' frames that came earlier.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/frame_bytes.h"
#include "decode/reception_budget.h"
#include "hub/sender_place.h"

namespace kq {

struct ReceivedFrame {
  FrameBytes payload;
  std::uint64_t timestamp_us = 0;
  std::uint32_t frame_no = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;  // 0 HEVC, 1 H.264, 2 AV1
  std::uint8_t flags = 0;  // bit 0 key frame, bit 1 HDR, bit 2 privacy picture
  std::string sender_ip;
  SenderPlace place = SenderPlace::Stranger;  // where its sender stands (set by the producer)
};

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  FrameQueue(std::size_t capacity, std::size_t max_bytes, std::shared_ptr<ReceptionBudget> budget)
      : capacity_(capacity), max_bytes_(max_bytes), budget_(std::move(budget)) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { close(); }

  struct PushResult {
    bool accepted = false;
    std::size_t dropped = 0;  // frames dropped for lack of bytes (queued ones or the new one)
    std::vector<std::string> dropped_senders;  // whose frames those were, each sender once
  };

  // Offers the frame without waiting. A full queue (frame count) refuses the new frame, unless
  // a frame of a sender standing lower can go; a queue out of bytes makes room as described
  // above.
  PushResult push(ReceivedFrame frame) {
    PushResult result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return result;
      if (frames_.size() >= capacity_) {
        if (frame.place == SenderPlace::Stranger) return result;
        auto lower = victim(static_cast<SenderPlace>(static_cast<std::uint8_t>(frame.place) - 1));
        if (lower == frames_.end()) return result;
        (void)drop(lower);  // its sender's decode stream sees the gap and asks for a key frame
      }
      const std::size_t size = frame.payload.size();
      while (!room_for(size)) {
        ++result.dropped;
        auto gives_way = victim(frame.place);
        if (gives_way == frames_.end()) {  // the new frame itself cannot be held
          note_sender(result, frame.sender_ip);
          return result;
        }
        note_sender(result, drop(gives_way));
      }
      bytes_ += size;
      frames_.push_back(std::move(frame));
      result.accepted = true;
    }
    ready_.notify_one();
    return result;
  }

  // False (and the frame is dropped) when the queue is full or its consumer is gone.
  bool try_push(ReceivedFrame frame) { return push(std::move(frame)).accepted; }

  // The next frame, waiting at most `timeout` for one: the oldest of the senders standing
  // highest (or an older frame of that same sender, so that a sender's frames keep their order).
  std::optional<ReceivedFrame> pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
    auto first_of_highest = frames_.begin();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it->place > first_of_highest->place) first_of_highest = it;
    }
    const auto next = std::find_if(frames_.begin(), first_of_highest,
                                   [&](const ReceivedFrame& f) { return f.sender_ip == first_of_highest->sender_ip; });
    ReceivedFrame frame = std::move(*next);
    frames_.erase(next);
    forget_bytes(frame.payload.size());
    return frame;
  }

  // A frame of a sender that is not a stranger is waiting.
  bool holds_kept_frame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(frames_.begin(), frames_.end(), [](const ReceivedFrame& f) { return f.place != SenderPlace::Stranger; });
  }

  // The consumer is gone: later frames are refused and the queued ones freed.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    frames_.clear();
    forget_bytes(bytes_);
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  bool room_for(std::size_t size) {
    if (size > max_bytes_ || bytes_ > max_bytes_ - size) return false;
    return budget_ == nullptr || budget_->try_take(size);
  }
  static void note_sender(PushResult& result, const std::string& sender) {
    auto& senders = result.dropped_senders;
    if (std::find(senders.begin(), senders.end(), sender) == senders.end()) senders.push_back(sender);
  }
  // The frame that gives way: of the frames of the senders standing lowest, and never higher
  // than `highest`, the oldest that is not a key frame, else the oldest. end() when none may go.
  std::deque<ReceivedFrame>::iterator victim(SenderPlace highest) {
    for (const SenderPlace among : {SenderPlace::Stranger, SenderPlace::Pictures, SenderPlace::Chosen}) {
      if (among > highest) break;
      auto oldest = frames_.end();
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->place != among) continue;
        if ((it->flags & 1u) == 0) return it;
        if (oldest == frames_.end()) oldest = it;
      }
      if (oldest != frames_.end()) return oldest;
    }
    return frames_.end();
  }
  // Drops the frame; returns its sender.
  std::string drop(std::deque<ReceivedFrame>::iterator frame) {
    forget_bytes(frame->payload.size());
    std::string sender = std::move(frame->sender_ip);
    frames_.erase(frame);
    return sender;
  }
  void forget_bytes(std::size_t size) {
    bytes_ -= size;
    if (budget_ != nullptr) budget_->give_back(size);
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_ = std::numeric_limits<std::size_t>::max();
  const std::shared_ptr<ReceptionBudget> budget_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReceivedFrame> frames_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace kq
