// StopFlag: the shared switch that ends one streaming session. The session control creates it
// false and sets it; the session's threads (pipeline, media and audio threads, webcam) hold
// copies and poll it without a lock. Copies share one flag.
#pragma once

#include <atomic>
#include <memory>

namespace kq {

class StopFlag {
 public:
  // A new flag, not set.
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { flag_->store(true); }
  bool is_set() const { return flag_->load(); }

  // True when both copies share the same flag (the same session).
  bool same_as(const StopFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kq
