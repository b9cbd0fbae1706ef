/*
 * Answers from a cached address list, refreshing it through the handed-in look at most once per
 * kLookEvery, or at the next question after look_with, with the call made outside the lock.
 */
#include "hub/paired_senders.h"

#include <algorithm>
#include <utility>

namespace kq {

void PairedSenders::look_with(Look look) {
  std::lock_guard<std::mutex> lock(mutex_);
  look_ = std::move(look);
  addresses_.clear();
  due_ = true;
}

bool PairedSenders::lists(std::string_view address, Clock::time_point now) {
  if (address.empty()) return false;
  Look look;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (looking_ || !look_ || (!due_ && now < next_look_)) {
      return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
    }
    looking_ = true;
    look = look_;
  }
  // Meanwhile other threads see looking_ and answer from the old list.
  std::vector<std::string> found = look();
  std::lock_guard<std::mutex> lock(mutex_);
  looking_ = false;
  addresses_ = std::move(found);
  due_ = false;
  next_look_ = now + kLookEvery;
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

}  // namespace kq
