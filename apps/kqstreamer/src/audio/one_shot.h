// A one-slot hand-over between a completion that runs on a thread of the system's choosing and
// a thread that waits for it a limited time. Whatever is sent after the receiver gave up (or
// dropped its end) is destroyed at once with the last end, so a late result is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kq {

template <class T>
class OneShot {
  struct Slot {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<T> value;
    bool receiver_gone = false;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (!slot_) return;
      std::lock_guard<std::mutex> guard(slot_->lock);
      slot_->sender_gone = true;
      slot_->arrived.notify_all();
    }
    // Hands the value over; false (and the value destroyed here) when the receiver is gone or
    // a value was sent already.
    bool send(T value) {
      std::optional<T> dropped;
      std::lock_guard<std::mutex> guard(slot_->lock);
      if (slot_->receiver_gone || slot_->value) {
        dropped.emplace(std::move(value));
        return false;
      }
      slot_->value.emplace(std::move(value));
      slot_->arrived.notify_all();
      return true;
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (!slot_) return;
      std::optional<T> late;
      std::lock_guard<std::mutex> guard(slot_->lock);
      slot_->receiver_gone = true;
      if (slot_->value) late.emplace(std::move(*slot_->value));  // released after the lock
      slot_->value.reset();
    }
    // The value, when it arrives before `timeout` has passed; nothing on time-out or when the
    // sender went away without sending.
    std::optional<T> wait_for(std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> guard(slot_->lock);
      slot_->arrived.wait_for(guard, timeout, [&] { return slot_->value || slot_->sender_gone; });
      std::optional<T> out;
      if (slot_->value) out.emplace(std::move(*slot_->value));
      slot_->value.reset();
      return out;
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  static std::pair<Sender, Receiver> make() {
    auto slot = std::make_shared<Slot>();
    return {Sender(slot), Receiver(slot)};
  }
};

}  // namespace kq
