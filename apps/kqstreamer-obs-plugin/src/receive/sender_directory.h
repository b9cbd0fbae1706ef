// What the source property pages need to know about discovered senders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

struct HubState;

struct SenderChoice {
  std::string name;
  std::string ip;
  bool receiver = false;  // the sender's application runs in the role "receiver"
  bool streaming = false;
};

struct ChannelChoice {
  std::uint16_t id = 0;
  std::string name;
  bool operator==(const ChannelChoice&) const = default;
};

// The known senders, pruned of silent ones, sorted by name.
std::vector<SenderChoice> sender_choices(HubState& hub);

// The audio channels to offer for a sender address (empty = the automatic choice); the fixed
// default list when no suitable sender announces channels.
std::vector<ChannelChoice> channel_list_for(HubState& hub, std::string_view address);

// The fixed default channel list.
std::vector<ChannelChoice> default_channel_choices();

}  // namespace kq
