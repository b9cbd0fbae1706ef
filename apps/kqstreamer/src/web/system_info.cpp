#include "web/system_info.h"

namespace kq {

namespace {

std::uint64_t span(std::int64_t from, std::int64_t to) {
  return to > from ? static_cast<std::uint64_t>(to - from) : 0;
}

}  // namespace

std::string monitor_display_name(const MonitorFacts& facts) {
  std::string tags = std::to_string(span(facts.left, facts.right)) + "\xC3\x97" +  // ×
                     std::to_string(span(facts.top, facts.bottom));
  const std::string separator = " \xC2\xB7 ";  // " · "
  if (facts.left == 0 && facts.top == 0) tags += separator + "principal";
  if (facts.hdr) tags += separator + "HDR";
  std::string name = "Monitor " + std::to_string(facts.index + 1);
  if (!facts.friendly_name.empty()) name += ": " + facts.friendly_name;
  return name + " (" + tags + ")";
}

JsonValue monitor_json(const MonitorFacts& facts) {
  JsonValue value = JsonValue::object();
  value.append_member("index", JsonValue::from_u64(facts.index));
  value.append_member("name", monitor_display_name(facts));
  value.append_member("width", JsonValue::from_u64(span(facts.left, facts.right)));
  value.append_member("height", JsonValue::from_u64(span(facts.top, facts.bottom)));
  value.append_member("hdr", facts.hdr);
  return value;
}

}  // namespace kq
