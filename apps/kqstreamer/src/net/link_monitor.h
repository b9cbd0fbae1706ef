// The link monitor: checks the network link every 12 s and keeps the result in the runtime
// state (which is created with one check already made).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "net/link_check.h"
#include "net/shared_state.h"

namespace kq {

inline constexpr std::chrono::seconds kLinkCheckInterval{12};

// Forever (or until `stop`): wait the interval, run `check`, store its result.
void link_monitor_loop(std::shared_ptr<SharedState> state, const std::atomic<bool>* stop = nullptr,
                       std::function<NetworkInfo()> check = link_check,
                       std::chrono::milliseconds interval = kLinkCheckInterval);

}  // namespace kq
