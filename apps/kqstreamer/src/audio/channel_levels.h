// The audio meters: the level (0 to 1) of each audio channel by its id, written by whatever
// produces the channel's sound (capture threads, the demo session) and read by the page; and
// beside them what each channel's capture thread is doing.
#pragma once

#include <cstdint>
#include <string>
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

// What a channel's capture thread is doing: capturing, waiting for its program to open, or
// failing with an error text (it tries again every 2 s).
enum class CaptureActivity { capturing, waiting, error };

struct ChannelCaptureState {
  CaptureActivity activity = CaptureActivity::capturing;
  std::string text;  // the failure's text; empty while capturing

  bool operator==(const ChannelCaptureState&) const = default;
};

// Inserts or replaces the channel's capture state; nothing removes it but the thread's end.
void set_channel_capture_state(std::uint16_t id, ChannelCaptureState state);
// The channel's capture thread ended: no state to show.
void clear_channel_capture_state(std::uint16_t id);

// A copy of every entry, in channel id order.
std::vector<std::pair<std::uint16_t, ChannelCaptureState>> channel_capture_states();

// {"<id>": {"state": "capturing" | "waiting" | "error", "text": ...}, ...}.
JsonValue channel_capture_json(const std::vector<std::pair<std::uint16_t, ChannelCaptureState>>& states);

}  // namespace kq
