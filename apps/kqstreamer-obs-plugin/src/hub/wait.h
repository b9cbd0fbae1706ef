// Sleeping in a plug-in thread: in short steps, so that unloading the module (which waits for
// every thread) is never held up by a long sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "hub/hub.h"

namespace kq {

// Sleeps for the duration unless the hub shuts down first; false when it did.
inline bool wait_unless_shutdown(const HubState& hub, std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (hub.shutdown.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kStep));
  }
}

}  // namespace kq
