/*
 * Builds the sender and channel choices for the property pages from the hub's current sender
 * snapshot. For the automatic choice (an empty address), channel_list_for prefers a streaming
 * sender with channels, then a non-receiver with channels, then any sender with channels. A given
 * address uses only the first sender with that IP. Whenever no suitable sender announces channels,
 * the fixed default list is offered.
 */
#include "receive/sender_directory.h"

#include "hub/hub.h"
#include "hub/sender_registry.h"

namespace kq {
namespace {

std::vector<ChannelChoice> choices_of(const DiscoveryBeacon& sender) {
  std::vector<ChannelChoice> out;
  out.reserve(sender.channels.size());
  for (const AudioChannelInfo& channel : sender.channels) out.push_back(ChannelChoice{channel.id, channel.name});
  return out;
}

}  // namespace

std::vector<ChannelChoice> default_channel_choices() {
  return {{1, "Canal 1 (Juego)"}, {2, "Canal 2 (Discord)"}, {3, "Canal 3 (Micr\xC3\xB3" "fono)"}};
}

std::vector<SenderChoice> sender_choices(HubState& hub) {
  std::vector<SenderChoice> out;
  for (const DiscoveryBeacon& sender : hub.senders.snapshot()) {
    // Keeps the snapshot's order.
    out.push_back(SenderChoice{sender.name, sender.ip, sender.role == PeerRole::receiver, sender.streaming});
  }
  return out;
}

std::vector<ChannelChoice> channel_list_for(HubState& hub, std::string_view address) {
  const std::vector<DiscoveryBeacon> senders = hub.senders.snapshot();
  if (address.empty()) {
    for (const auto& s : senders) {
      if (s.streaming && !s.channels.empty()) return choices_of(s);
    }
    for (const auto& s : senders) {
      if (s.role != PeerRole::receiver && !s.channels.empty()) return choices_of(s);
    }
    for (const auto& s : senders) {
      if (!s.channels.empty()) return choices_of(s);
    }
  } else {
    for (const auto& s : senders) {
      if (s.ip == address) {
        if (!s.channels.empty()) return choices_of(s);
        // A matching sender without channels ends the search, giving the defaults rather than
        // another entry with the same IP.
        break;
      }
    }
  }
  return default_channel_choices();
}

}  // namespace kq
