// The pace of remote OBS commands. Anybody on the network can forge the sender's address on a
// datagram, so however many commands arrive, only a few a second are carried out: at most
// kMaxRemoteCommandsPerSecond within any second, and each action at most once within
// kRemoteCommandRepeatWindow. The rest are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kq {

inline constexpr std::size_t kMaxRemoteCommandsPerSecond = 4;
inline constexpr std::chrono::milliseconds kRemoteCommandRepeatWindow{1000};

class RemoteCommandGate {
 public:
  using Clock = std::chrono::steady_clock;

  // True when the action may be carried out now (and counts it); false to drop it.
  bool admit(std::string_view action, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> recent_;                          // at most the per-second limit
  std::map<std::string, Clock::time_point, std::less<>> last_of_;  // one entry per known action
};

}  // namespace kq
