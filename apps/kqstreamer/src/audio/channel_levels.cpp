/*
 * Keeps two process-wide tables keyed by channel id: the meter levels and what each capture thread
 * is doing. Each table is a ChannelTable whose mutex is held only while one value is stored or the
 * whole map is copied. Capture threads write their entries, and readers take a full copy in id
 * order. The JSON builders work on such a copy, so JSON is built with no lock held.
 */
#include "audio/channel_levels.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace kq {

namespace {

// One process-wide table by channel id behind its own lock, held only to copy in or out.
template <class Value>
class ChannelTable {
 public:
  void set(std::uint16_t id, Value value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_[id] = std::move(value);
  }
  void erase(std::uint16_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.erase(id);
  }
  std::vector<std::pair<std::uint16_t, Value>> copy() {
    std::lock_guard<std::mutex> guard(lock_);
    return {values_.begin(), values_.end()};
  }

 private:
  std::mutex lock_;
  std::map<std::uint16_t, Value> values_;
};

// A function-local static is built on first use, and that initialisation is thread-safe, so a
// capture thread that writes first still finds the table ready.
ChannelTable<float>& levels() {
  static ChannelTable<float> table;
  return table;
}

ChannelTable<ChannelCaptureState>& capture_states() {
  static ChannelTable<ChannelCaptureState> table;
  return table;
}

}  // namespace

void set_channel_level(std::uint16_t id, float level) {
  // Both comparisons are false for NaN, so NaN is stored as it is and later shown as null; for
  // example 1.7 is stored as 1 and -0.2 as 0.
  if (level < 0.0f) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  levels().set(id, level);
}

std::vector<std::pair<std::uint16_t, float>> channel_levels() { return levels().copy(); }

JsonValue channel_levels_json(const std::vector<std::pair<std::uint16_t, float>>& entries) {
  JsonValue object = JsonValue::object();
  for (const auto& [id, level] : entries) {
    // A non-finite level becomes null because JSON has no NaN or infinity; the id becomes a member
    // name in decimal, so id 7 gives "7".
    object.append_member(std::to_string(id), std::isfinite(level) ? JsonValue::from_float(level) : JsonValue());
  }
  return object;
}

namespace {

const char* activity_name(CaptureActivity activity) {
  switch (activity) {
    case CaptureActivity::capturing: return "capturing";
    case CaptureActivity::waiting: return "waiting";
    case CaptureActivity::error: return "error";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; it
  // is shown as an error.
  return "error";
}

}  // namespace

void set_channel_capture_state(std::uint16_t id, ChannelCaptureState state) {
  capture_states().set(id, std::move(state));
}

void clear_channel_capture_state(std::uint16_t id) { capture_states().erase(id); }

std::vector<std::pair<std::uint16_t, ChannelCaptureState>> channel_capture_states() {
  return capture_states().copy();
}

JsonValue channel_capture_json(const std::vector<std::pair<std::uint16_t, ChannelCaptureState>>& states) {
  JsonValue object = JsonValue::object();
  for (const auto& [id, state] : states) {
    JsonValue entry = JsonValue::object();
    entry.append_member("state", activity_name(state.activity));
    entry.append_member("text", state.text);
    object.append_member(std::to_string(id), std::move(entry));
  }
  return object;
}

}  // namespace kq
