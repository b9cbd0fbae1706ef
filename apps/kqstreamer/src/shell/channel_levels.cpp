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

Levels& levels() {
  static Levels store;
  return store;
}

}  // namespace

void set_channel_level(std::uint16_t id, float level) {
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
    object.append_member(std::to_string(id), std::isfinite(level) ? JsonValue::from_float(level) : JsonValue());
  }
  return object;
}

}  // namespace kq
