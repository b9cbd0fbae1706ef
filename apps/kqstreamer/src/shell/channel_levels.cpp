/*
 * Keeps two process-wide tables keyed by audio channel id, each guarded by its own mutex: meter
 * levels and capture states. Writers insert or replace an entry under the lock. Readers copy the
 * table in id order under the lock, and the copy is turned into a JSON object outside it, so
 * building JSON never holds a lock.
 */
#include "shell/channel_levels.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace kq {

namespace {

struct Levels {
  std::mutex lock;
  std::map<std::uint16_t, float> values;
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
Levels& levels() {
  static Levels store;
  return store;
}

}  // namespace

void set_channel_level(std::uint16_t id, float level) {
  // NaN fails both comparisons and is stored unchanged; infinities are clamped, so +inf becomes 1
  // and -inf becomes 0.
  if (level < 0.0f) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  std::lock_guard<std::mutex> guard(levels().lock);
  levels().values[id] = level;
}

std::vector<std::pair<std::uint16_t, float>> channel_levels() {
  std::lock_guard<std::mutex> guard(levels().lock);
  return {levels().values.begin(), levels().values.end()};
}

JsonValue channel_levels_json(const std::vector<std::pair<std::uint16_t, float>>& entries) {
  JsonValue object = JsonValue::object();
  for (const auto& [id, level] : entries) {
    // A NaN level becomes JSON null; channel 3 at 0.5 gives the member "3": 0.5.
    object.append_member(std::to_string(id), std::isfinite(level) ? JsonValue::from_float(level) : JsonValue());
  }
  return object;
}

namespace {

struct CaptureStates {
  std::mutex lock;
  std::map<std::uint16_t, ChannelCaptureState> values;
};

CaptureStates& capture_states() {
  static CaptureStates store;
  return store;
}

const char* activity_name(CaptureActivity activity) {
  switch (activity) {
    case CaptureActivity::capturing: return "capturing";
    case CaptureActivity::waiting: return "waiting";
    case CaptureActivity::error: return "error";
  }
  // Only a value outside the three named cases reaches this line, and it is shown as an error.
  return "error";
}

}  // namespace

void set_channel_capture_state(std::uint16_t id, ChannelCaptureState state) {
  std::lock_guard<std::mutex> guard(capture_states().lock);
  capture_states().values[id] = std::move(state);
}

void clear_channel_capture_state(std::uint16_t id) {
  std::lock_guard<std::mutex> guard(capture_states().lock);
  capture_states().values.erase(id);
}

std::vector<std::pair<std::uint16_t, ChannelCaptureState>> channel_capture_states() {
  std::lock_guard<std::mutex> guard(capture_states().lock);
  return {capture_states().values.begin(), capture_states().values.end()};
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
