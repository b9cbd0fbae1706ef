#include "hub/hub.h"

namespace kq {

std::shared_ptr<HubState> hub() {
  // The process-wide reference is never released: threads and OBS callbacks may use the hub
  // until the very end of the process.
  static auto* const process_ref = new std::shared_ptr<HubState>(std::make_shared<HubState>());
  return *process_ref;
}

bool chosen_or_authenticated(const HubState& hub, std::string_view sender) {
  if (sender.empty()) return false;
  if (hub.selected_peer.get() == sender || hub.authenticated_peer.get() == sender) return true;
  for (const VideoSourceEntry& entry : hub.video_sources.copy()) {
    if (entry.target == sender) return true;
  }
  for (const WebcamSourceEntry& entry : hub.webcam_sources.copy()) {
    if (entry.target == sender) return true;
  }
  return false;
}

bool keeps_place(const HubState& hub, std::string_view sender, PictureSenders::Clock::time_point now) {
  return hub.picture_senders.recent(sender, now) || chosen_or_authenticated(hub, sender);
}

std::uint64_t next_source_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kq
