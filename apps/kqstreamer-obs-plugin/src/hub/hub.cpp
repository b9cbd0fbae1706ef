#include "hub/hub.h"

namespace kq {

std::shared_ptr<HubState> hub() {
  // The process-wide reference is never released: threads and OBS callbacks may use the hub
  // until the very end of the process.
  static auto* const process_ref = new std::shared_ptr<HubState>(std::make_shared<HubState>());
  return *process_ref;
}

std::uint64_t next_source_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kq
