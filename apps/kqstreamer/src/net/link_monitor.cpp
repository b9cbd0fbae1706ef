#include "net/link_monitor.h"

#include <thread>

namespace kq {

void link_monitor_loop(std::shared_ptr<SharedState> state, const std::atomic<bool>* stop,
                       std::function<NetworkInfo()> check, std::chrono::milliseconds interval) {
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  while (!stopped()) {
    auto until = std::chrono::steady_clock::now() + interval;
    while (!stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
    }
    if (stopped()) return;
    // The check (a child process on Windows) runs without any lock; only the store is locked.
    state->network.set(check());
  }
}

}  // namespace kq
