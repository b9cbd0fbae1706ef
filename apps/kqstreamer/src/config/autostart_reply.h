// The replies of the system's start-at-log-on switch (kq/core/autostart.h), read by the tray and
// by the app page's state.
#pragma once

#include <string>

#include "kq/json.h"

namespace kq {

// The "enabled" boolean of a start-at-log-on query reply, false when missing or not a boolean.
bool autostart_flag(const JsonValue& reply);
// The "msg" text of a reply, empty when missing or not a text.
std::string autostart_message(const JsonValue& reply);

}  // namespace kq
