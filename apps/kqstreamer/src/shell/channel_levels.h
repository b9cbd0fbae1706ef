// The audio meters: the level (0 to 1) of each audio channel by its id, written by whatever
// produces the channel's sound (capture threads, the demo session) and read by the page.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kq/json.h"

namespace kq {

// Stores the level clamped to 0..1 (a level that is not a number is kept as it is and shown as
// null), inserting or replacing the channel's entry.
void set_channel_level(std::uint16_t id, float level);

// A copy of every entry, in channel id order.
std::vector<std::pair<std::uint16_t, float>> channel_levels();

// {"<id>": level, ...}; null for a level that is not a finite number.
JsonValue channel_levels_json(const std::vector<std::pair<std::uint16_t, float>>& levels);

}  // namespace kq
