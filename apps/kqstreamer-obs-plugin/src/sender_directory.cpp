/*
 * Returns fixed choices without reading the hub state: three numbered channel choices for any
 * sender name, and an empty list of senders.
 */
#include "sender_directory.h"

namespace kq {

std::vector<ChannelChoice> default_channel_choices() {
  return {{1, "Canal 1 (Juego)"}, {2, "Canal 2 (Discord)"}, {3, "Canal 3 (Micr\xC3\xB3" "fono)"}};
}

std::vector<SenderChoice> sender_choices(HubState&) { return {}; }

std::vector<ChannelChoice> channel_list_for(HubState&, std::string_view) {
  return default_channel_choices();
}

}  // namespace kq
