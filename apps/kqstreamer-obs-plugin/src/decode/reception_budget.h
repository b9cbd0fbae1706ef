// The memory that video reception may hold at once: the bytes of frames waiting for the
// decoders and of frames being read from TCP connections, for both ports together. A frame
// that finds no room is dropped (and a key frame asked for) instead of growing OBS's memory
// with whatever a peer on the network sends.
#pragma once

#include <atomic>
#include <cstddef>

namespace kq {

// Both sources together; each source's queue has a smaller limit of its own.
inline constexpr std::size_t kReceptionBudgetBytes = 128u * 1024 * 1024;
inline constexpr std::size_t kVideoQueueBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kWebcamQueueBytes = 32u * 1024 * 1024;

class ReceptionBudget {
 public:
  explicit ReceptionBudget(std::size_t limit) : limit_(limit) {}
  ReceptionBudget(const ReceptionBudget&) = delete;
  ReceptionBudget& operator=(const ReceptionBudget&) = delete;

  // Takes `bytes` when they fit under the limit; false (nothing taken) otherwise.
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    std::size_t peak = peak_.load();
    while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes)) {
    }
    return true;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

  std::size_t in_use() const { return used_.load(); }
  std::size_t peak() const { return peak_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace kq
