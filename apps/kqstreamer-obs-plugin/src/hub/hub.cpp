#include "hub/hub.h"

namespace kq {

std::shared_ptr<HubState> hub() {
  // The process-wide reference is never released: threads and OBS callbacks may use the hub
  // until the very end of the process.
  static auto* const process_ref = new std::shared_ptr<HubState>(std::make_shared<HubState>());
  return *process_ref;
}

namespace {

// A video or webcam source names the sender (the last one created or updated among them, too).
bool named_by_source(const HubState& hub, std::string_view sender) {
  if (hub.selected_peer.get() == sender) return true;
  for (const VideoSourceEntry& entry : hub.video_sources.copy()) {
    if (entry.target == sender) return true;
  }
  for (const WebcamSourceEntry& entry : hub.webcam_sources.copy()) {
    if (entry.target == sender) return true;
  }
  return false;
}

}  // namespace

bool paired(HubState& hub, std::string_view sender, PairedSenders::Clock::time_point now) {
  if (sender.empty()) return false;
  return hub.authenticated_peer.get() == sender || hub.paired_senders.lists(sender, now);
}

SenderPlace place_of(HubState& hub, std::string_view sender, PictureSenders::Clock::time_point now) {
  if (sender.empty()) return SenderPlace::Stranger;
  if (named_by_source(hub, sender) || paired(hub, sender, now)) return SenderPlace::Chosen;
  if (hub.picture_senders.recent(sender, now)) return SenderPlace::Pictures;
  return SenderPlace::Stranger;
}

std::uint64_t next_source_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kq
