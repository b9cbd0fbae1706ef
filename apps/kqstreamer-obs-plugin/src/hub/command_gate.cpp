/*
 * Admits a command only when both the sliding one-second count and its action's repeat window
 * allow it.
 */
#include "hub/command_gate.h"

namespace kq {

bool RemoteCommandGate::admit(std::string_view action, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  if (recent_.size() >= kMaxRemoteCommandsPerSecond) return false;
  auto last = last_of_.find(action);
  if (last != last_of_.end() && now - last->second < kRemoteCommandRepeatWindow) return false;
  // Refused commands record nothing, so drops never prolong either window.
  recent_.push_back(now);
  if (last != last_of_.end()) {
    last->second = now;
  } else {
    last_of_.emplace(std::string(action), now);
  }
  return true;
}

}  // namespace kq
