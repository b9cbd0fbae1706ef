#include "kq/proto/control.h"

#include <algorithm>
#include <array>

#include "json_fields.h"

namespace kq {

using proto_detail::FieldReader;
using proto_detail::position_suffix;

namespace {

using Msg = ControlMsg;
using Fields = std::span<const std::string_view>;

constexpr std::array<std::string_view, 13> kTypeNames{
    "hello",         "pair_challenge",   "pair_request",        "pair_response", "auth",
    "auth_result",   "channel_list",     "stream_config",       "request_keyframe",
    "return_audio_toggle", "ping",       "pong",                "stats"};

constexpr std::array<std::string_view, 5> kHello{"device_id", "name", "os", "role", "version"};
constexpr std::array<std::string_view, 1> kPairChallenge{"nonce"};
constexpr std::array<std::string_view, 3> kPairRequest{"device_id", "name", "pin_proof"};
constexpr std::array<std::string_view, 3> kPairResponse{"ok", "token", "error"};
constexpr std::array<std::string_view, 4> kAuth{"device_id", "token", "udp_media_port",
                                                "udp_return_port"};
constexpr std::array<std::string_view, 2> kAuthResult{"ok", "error"};
constexpr std::array<std::string_view, 1> kChannelList{"channels"};
constexpr std::array<std::string_view, 6> kStreamConfig{"codec", "width", "height",
                                                        "fps",   "color", "privacy"};
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 2> kReturnAudioToggle{"enabled", "listen_port"};
constexpr std::array<std::string_view, 1> kTimestamp{"ts_us"};
constexpr std::array<std::string_view, 1> kStats{"stats"};

constexpr std::array<Fields, 13> kFieldNames{
    Fields(kHello),        Fields(kPairChallenge), Fields(kPairRequest), Fields(kPairResponse),
    Fields(kAuth),         Fields(kAuthResult),    Fields(kChannelList), Fields(kStreamConfig),
    Fields(kNone),         Fields(kReturnAudioToggle), Fields(kTimestamp), Fields(kTimestamp),
    Fields(kStats)};

// ---- Writing ----

struct Writer {
  JsonValue::Object& o;

  void operator()(const Msg::Hello& m) {
    o.emplace_back("device_id", JsonValue(m.device_id));
    o.emplace_back("name", JsonValue(m.name));
    o.emplace_back("os", JsonValue(m.os));
    o.emplace_back("role", to_json_value(m.role));
    o.emplace_back("version", JsonValue(m.version));
  }
  void operator()(const Msg::PairChallenge& m) { o.emplace_back("nonce", JsonValue(m.nonce)); }
  void operator()(const Msg::PairRequest& m) {
    o.emplace_back("device_id", JsonValue(m.device_id));
    o.emplace_back("name", JsonValue(m.name));
    o.emplace_back("pin_proof", JsonValue(m.pin_proof));
  }
  void operator()(const Msg::PairResponse& m) {
    o.emplace_back("ok", JsonValue(m.ok));
    o.emplace_back("token", JsonValue(m.token));
    o.emplace_back("error", JsonValue(m.error));
  }
  void operator()(const Msg::Auth& m) {
    o.emplace_back("device_id", JsonValue(m.device_id));
    o.emplace_back("token", JsonValue(m.token));
    o.emplace_back("udp_media_port", JsonValue::from_u64(m.udp_media_port));
    o.emplace_back("udp_return_port", JsonValue::from_u64(m.udp_return_port));
  }
  void operator()(const Msg::AuthResult& m) {
    o.emplace_back("ok", JsonValue(m.ok));
    o.emplace_back("error", JsonValue(m.error));
  }
  void operator()(const Msg::ChannelList& m) {
    o.emplace_back("channels", audio_channel_list_to_json(m.channels));
  }
  void operator()(const Msg::StreamConfig& m) {
    o.emplace_back("codec", to_json_value(m.codec));
    o.emplace_back("width", JsonValue::from_u64(m.width));
    o.emplace_back("height", JsonValue::from_u64(m.height));
    o.emplace_back("fps", JsonValue::from_u64(m.fps));
    o.emplace_back("color", to_json_value(m.color));
    o.emplace_back("privacy", JsonValue(m.privacy));
  }
  void operator()(const Msg::RequestKeyframe&) {}
  void operator()(const Msg::ReturnAudioToggle& m) {
    o.emplace_back("enabled", JsonValue(m.enabled));
    o.emplace_back("listen_port", JsonValue::from_u64(m.listen_port));
  }
  void operator()(const Msg::Ping& m) { o.emplace_back("ts_us", JsonValue::from_u64(m.ts_us)); }
  void operator()(const Msg::Pong& m) { o.emplace_back("ts_us", JsonValue::from_u64(m.ts_us)); }
  void operator()(const Msg::Stats& m) { o.emplace_back("stats", to_json_value(m.stats)); }
};

// ---- Reading ----

Result<ControlMsg> build(std::size_t type, const std::vector<const JsonValue*>& values) {
  FieldReader r(kFieldNames[type], values, JsonContext::message);
  ControlMsg message;
  switch (type) {
    case 0: {
      Msg::Hello m;
      r.text(0, m.device_id);
      r.text(1, m.name);
      r.text(2, m.os);
      r.with(3, m.role, read_peer_role);
      r.text(4, m.version);
      message = std::move(m);
      break;
    }
    case 1: {
      Msg::PairChallenge m;
      r.text(0, m.nonce);
      message = std::move(m);
      break;
    }
    case 2: {
      Msg::PairRequest m;
      r.text(0, m.device_id);
      r.text(1, m.name);
      r.text(2, m.pin_proof);
      message = std::move(m);
      break;
    }
    case 3: {
      Msg::PairResponse m;
      r.boolean(0, m.ok);
      r.text(1, m.token);
      r.text(2, m.error);
      message = std::move(m);
      break;
    }
    case 4: {
      Msg::Auth m;
      r.text(0, m.device_id);
      r.text(1, m.token);
      r.u16(2, m.udp_media_port);
      r.u16(3, m.udp_return_port);
      message = std::move(m);
      break;
    }
    case 5: {
      Msg::AuthResult m;
      r.boolean(0, m.ok);
      r.text(1, m.error);
      message = std::move(m);
      break;
    }
    case 6: {
      Msg::ChannelList m;
      r.with(0, m.channels, read_audio_channel_list);
      message = std::move(m);
      break;
    }
    case 7: {
      Msg::StreamConfig m;
      r.with(0, m.codec, read_video_codec);
      r.u32(1, m.width);
      r.u32(2, m.height);
      r.u32(3, m.fps);
      r.with(4, m.color, read_color_mode);
      r.boolean(5, m.privacy);
      message = std::move(m);
      break;
    }
    case 8: message = Msg::RequestKeyframe{}; break;
    case 9: {
      Msg::ReturnAudioToggle m;
      r.boolean(0, m.enabled);
      r.u16(1, m.listen_port);
      message = std::move(m);
      break;
    }
    case 10: {
      Msg::Ping m;
      r.u64(0, m.ts_us);
      message = m;
      break;
    }
    case 11: {
      Msg::Pong m;
      r.u64(0, m.ts_us);
      message = m;
      break;
    }
    default: {
      Msg::Stats m;
      r.with(0, m.stats, read_stream_stats);
      message = std::move(m);
      break;
    }
  }
  if (!r.ok()) return r.error();
  return message;
}

std::size_t skip_space(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

std::size_t skip_string(std::string_view t, std::size_t p) {
  ++p;  // opening quote
  while (p < t.size() && t[p] != '"') p += t[p] == '\\' ? 2 : 1;
  return p + 1;
}

std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return p;
  if (t[p] == '"') return skip_string(t, p);
  if (t[p] == '{' || t[p] == '[') {
    int depth = 0;
    while (p < t.size()) {
      char c = t[p];
      if (c == '"') {
        p = skip_string(t, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++p;
      if (depth == 0) break;
    }
    return p;
  }
  while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']' && t[p] != ' ' &&
         t[p] != '\t' && t[p] != '\n' && t[p] != '\r') {
    ++p;
  }
  return p;
}

// Byte offsets just past each value of the top-level object's members (or array's elements),
// and just past the container itself. Only called on text the JSON reader has accepted.
struct TopLevel {
  std::vector<std::size_t> value_ends;
  std::size_t end = 0;
};

TopLevel scan_top_level(std::string_view t) {
  TopLevel top;
  std::size_t p = skip_space(t, 0);
  bool object = p < t.size() && t[p] == '{';
  ++p;
  while (p < t.size()) {
    p = skip_space(t, p);
    if (p >= t.size()) break;
    if (t[p] == '}' || t[p] == ']') {
      ++p;
      break;
    }
    if (t[p] == ',') {
      ++p;
      continue;
    }
    if (object) {
      p = skip_space(t, skip_string(t, p));
      p = skip_space(t, p + 1);  // the colon
    }
    p = skip_value(t, p);
    top.value_ends.push_back(p);
  }
  top.end = p;
  return top;
}

// Reads the message's name from the value of "type" (or the array's first element).
Result<std::size_t> read_type_name(const JsonValue& value, std::string_view body,
                                   std::size_t end) {
  if (!value.is_string()) {
    return Error{proto_detail::invalid_type(value, "a message type name").text +
                 position_suffix(body, end)};
  }
  Result<std::size_t> index = proto_detail::read_enum(value, kTypeNames, JsonContext::message);
  if (!index) return Error{index.error_text() + position_suffix(body, end)};
  return index;
}

}  // namespace

std::string_view ControlMsg::type_name() const { return kTypeNames[value.index()]; }

std::string control_msg_to_json(const ControlMsg& message) {
  JsonValue::Object o;
  o.reserve(1 + kFieldNames[message.value.index()].size());
  o.emplace_back("type", JsonValue(message.type_name()));
  std::visit(Writer{o}, message.value);
  return to_json_compact(JsonValue(std::move(o)));
}

Result<ControlMsg> control_msg_from_json(std::string_view body) {
  Result<JsonValue> parsed = parse_json(body);
  if (!parsed) return parsed.error();
  const JsonValue& root = *parsed;

  if (root.is_object()) {
    const JsonValue::Object& members = root.as_object();
    std::vector<std::size_t> type_members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == "type") type_members.push_back(i);
    }
    if (type_members.empty()) {
      return Error{"missing field `type`" + position_suffix(body, scan_top_level(body).end)};
    }
    if (type_members.size() > 1) {
      std::size_t end = scan_top_level(body).value_ends.at(type_members[1]);
      return Error{"duplicate field `type`" + position_suffix(body, end)};
    }
    const JsonValue& type_value = members[type_members[0]].second;
    std::size_t type_end = 0;
    if (!type_value.is_string() ||
        std::find(kTypeNames.begin(), kTypeNames.end(), type_value.as_string()) ==
            kTypeNames.end()) {
      type_end = scan_top_level(body).value_ends.at(type_members[0]);
    }
    Result<std::size_t> type = read_type_name(type_value, body, type_end);
    if (!type) return type.error();
    // "type" is no field of any message, so the record rules skip it with the other
    // unknown members.
    auto fields = proto_detail::record_fields(root, kFieldNames[*type], kTypeNames[*type]);
    if (!fields) return fields.error();
    return build(*type, *fields);
  }

  if (root.is_array()) {
    const JsonValue::Array& items = root.as_array();
    if (items.empty()) {
      return Error{"missing field `type`" + position_suffix(body, scan_top_level(body).end)};
    }
    std::size_t type_end = 0;
    if (!items[0].is_string() ||
        std::find(kTypeNames.begin(), kTypeNames.end(), items[0].as_string()) ==
            kTypeNames.end()) {
      type_end = scan_top_level(body).value_ends.at(0);
    }
    Result<std::size_t> type = read_type_name(items[0], body, type_end);
    if (!type) return type.error();
    Fields names = kFieldNames[*type];
    if (items.size() - 1 != names.size()) {
      return Error{"invalid length " + std::to_string(items.size() - 1) + ", expected " +
                   std::to_string(names.size()) + " fields for " + std::string(kTypeNames[*type])};
    }
    std::vector<const JsonValue*> values;
    for (std::size_t i = 1; i < items.size(); ++i) values.push_back(&items[i]);
    return build(*type, values);
  }

  return Error{proto_detail::invalid_type(root, "a control message").text +
               position_suffix(body, skip_value(body, skip_space(body, 0)))};
}

Status write_control_msg(ByteStream& stream, const ControlMsg& message) {
  std::string body = control_msg_to_json(message);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  Status sent = stream.send_all(length);
  if (!sent) return sent;
  return stream.send_all(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

Result<ControlMsg> read_control_msg(ByteStream& stream) {
  std::uint8_t length[4];
  Status got = stream.receive_exact(length);
  if (!got) return got.error();
  std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                    (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (n == 0 || n > kMaxControlBody) return Error{kControlRangeText};
  // The buffer grows with the bytes that actually arrive.
  constexpr std::size_t kStep = 65536;
  std::string body;
  while (body.size() < n) {
    std::size_t at = body.size();
    std::size_t step = std::min<std::size_t>(kStep, n - at);
    body.resize(at + step);
    got = stream.receive_exact({reinterpret_cast<std::uint8_t*>(body.data()) + at, step});
    if (!got) return got.error();
  }
  return control_msg_from_json(body);
}

}  // namespace kq
