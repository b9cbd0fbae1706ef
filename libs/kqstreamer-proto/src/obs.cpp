/*
 * Encodes and decodes the JSON records used for remote stats, IPC status lines and remote
 * commands. Stats travel as a datagram: kObsStatsPrefix followed by compact JSON.
 * obs_remote_stats_from_json reads them back. IPC status is one compact JSON object on a
 * newline-terminated line. Commands are an {"action": ...} object placed after kObsCommandPrefix.
 * Each reader parses the text and checks it against its record's field list through record_fields.
 * It then fills the struct field by field with FieldReader, using each field's position in that
 * list.
 */
#include "kq/proto/obs.h"

#include <array>

#include "json_fields.h"
#include "kq/proto/crypto.h"

namespace kq {

using proto_detail::FieldReader;
using proto_detail::record_fields;

namespace {

// Field names in written order. Each FieldReader call below passes the index of its name in this
// array, so inserting or reordering a name means renumbering those calls and keeping the writer's
// emplace_back order in step.
constexpr std::array<std::string_view, 14> kStatsFields{
    "peer_ip",       "streaming",     "recording",           "fps",
    "avg_frame_ms",  "dropped_frames", "total_stream_frames", "dropped_pct",
    "lagged_frames", "total_render_frames", "lagged_pct",    "bitrate_kbps",
    "congestion",    "updated_ms_ago"};

// Same position rule as kStatsFields: index 7 is "dropped" and index 8 is "updated_unix" in
// read_obs_ipc_status.
constexpr std::array<std::string_view, 9> kIpcFields{
    "obs_connected", "receiving_from", "fps", "width", "height", "codec", "hdr", "dropped",
    "updated_unix"};

constexpr std::array<std::string_view, 1> kCmdFields{"action"};

// Floats as 32-bit values (what the plug-in sends) or widened (what the web page shows).
JsonValue stats_object(const ObsRemoteStats& s, bool widen) {
  // Picks the number encoding for each float field. The integer counters go through from_u64 in
  // both modes.
  auto number = [widen](float v) {
    return widen ? JsonValue::from_double(static_cast<double>(v)) : JsonValue::from_float(v);
  };
  JsonValue::Object o;
  o.reserve(kStatsFields.size());
  o.emplace_back("peer_ip", JsonValue(s.peer_ip));
  o.emplace_back("streaming", JsonValue(s.streaming));
  o.emplace_back("recording", JsonValue(s.recording));
  o.emplace_back("fps", number(s.fps));
  o.emplace_back("avg_frame_ms", number(s.avg_frame_ms));
  o.emplace_back("dropped_frames", JsonValue::from_u64(s.dropped_frames));
  o.emplace_back("total_stream_frames", JsonValue::from_u64(s.total_stream_frames));
  o.emplace_back("dropped_pct", number(s.dropped_pct));
  o.emplace_back("lagged_frames", JsonValue::from_u64(s.lagged_frames));
  o.emplace_back("total_render_frames", JsonValue::from_u64(s.total_render_frames));
  o.emplace_back("lagged_pct", number(s.lagged_pct));
  o.emplace_back("bitrate_kbps", number(s.bitrate_kbps));
  o.emplace_back("congestion", number(s.congestion));
  o.emplace_back("updated_ms_ago", JsonValue::from_u64(s.updated_ms_ago));
  return JsonValue(std::move(o));
}

}  // namespace

std::string obs_remote_stats_datagram(const ObsRemoteStats& stats) {
  std::string out(kObsStatsPrefix);
  write_json_compact(stats_object(stats, false), out);
  return out;
}

bool is_obs_remote_stats_datagram(std::string_view datagram) {
  // The datagram must be strictly longer than the prefix, so the prefix alone with no JSON after
  // it is rejected.
  return datagram.size() > kObsStatsPrefix.size() && datagram.starts_with(kObsStatsPrefix);
}

// Expects only the JSON text, the part obs_remote_stats_datagram writes after the prefix. Parse
// and field-check errors are returned as they are. Field read errors are checked once through
// r.ok(), after every field has been requested.
Result<ObsRemoteStats> obs_remote_stats_from_json(std::string_view json) {
  Result<JsonValue> parsed = parse_json(json);
  if (!parsed) return parsed.error();
  auto fields = record_fields(*parsed, kStatsFields, "ObsRemoteStats");
  if (!fields) return fields.error();
  ObsRemoteStats s;
  FieldReader r(kStatsFields, *fields, JsonContext::document);
  r.text(0, s.peer_ip);
  r.boolean(1, s.streaming);
  r.boolean(2, s.recording);
  r.f32(3, s.fps);
  r.f32(4, s.avg_frame_ms);
  r.u32(5, s.dropped_frames);
  r.u32(6, s.total_stream_frames);
  r.f32(7, s.dropped_pct);
  r.u32(8, s.lagged_frames);
  r.u32(9, s.total_render_frames);
  r.f32(10, s.lagged_pct);
  r.f32(11, s.bitrate_kbps);
  r.f32(12, s.congestion);
  r.u64(13, s.updated_ms_ago);
  if (!r.ok()) return r.error();
  return s;
}

// Widened form: the same fields as the datagram, but with floats written as doubles.
JsonValue obs_remote_stats_to_json(const ObsRemoteStats& stats) { return stats_object(stats, true); }

JsonValue obs_ipc_status_to_json(const ObsIpcStatus& s) {
  JsonValue::Object o;
  o.reserve(kIpcFields.size());
  o.emplace_back("obs_connected", JsonValue(s.obs_connected));
  o.emplace_back("receiving_from", JsonValue(s.receiving_from));
  // fps is the only float in this record, and it is always widened; there is no 32-bit variant of
  // this writer.
  o.emplace_back("fps", JsonValue::from_double(static_cast<double>(s.fps)));
  o.emplace_back("width", JsonValue::from_u64(s.width));
  o.emplace_back("height", JsonValue::from_u64(s.height));
  o.emplace_back("codec", JsonValue(s.codec));
  o.emplace_back("hdr", JsonValue(s.hdr));
  o.emplace_back("dropped", JsonValue::from_u64(s.dropped));
  o.emplace_back("updated_unix", JsonValue::from_u64(s.updated_unix));
  return JsonValue(std::move(o));
}

std::string obs_ipc_status_line(const ObsIpcStatus& status) {
  std::string line = to_json_compact(obs_ipc_status_to_json(status));
  // The newline ends the record. read_obs_ipc_status trims white space before parsing, so a line
  // read with or without it gives the same result.
  line += '\n';
  return line;
}

Result<ObsIpcStatus> read_obs_ipc_status(std::string_view line) {
  Result<JsonValue> parsed = parse_json(trim_white_space(line));
  if (!parsed) return parsed.error();
  auto fields = record_fields(*parsed, kIpcFields, "ObsIpcStatus");
  if (!fields) return fields.error();
  ObsIpcStatus s;
  FieldReader r(kIpcFields, *fields, JsonContext::document);
  r.boolean(0, s.obs_connected);
  r.text(1, s.receiving_from);
  r.f32(2, s.fps);
  r.u32(3, s.width);
  r.u32(4, s.height);
  r.text(5, s.codec);
  r.boolean(6, s.hdr);
  r.u64(7, s.dropped);
  r.u64(8, s.updated_unix);
  if (!r.ok()) return r.error();
  return s;
}

std::string obs_remote_cmd_json(std::string_view action) {
  // Built by hand instead of through a JsonValue. append_json_string supplies the encoded action,
  // and the result is the single-field object that read_obs_remote_cmd checks against kCmdFields.
  std::string out = "{\"action\":";
  append_json_string(out, action);
  out += '}';
  return out;
}

std::string obs_remote_cmd_datagram(std::string_view action) {
  return std::string(kObsCommandPrefix) + obs_remote_cmd_json(action);
}

bool is_obs_remote_cmd_datagram(std::string_view datagram) {
  return datagram.size() > kObsCommandPrefix.size() && datagram.starts_with(kObsCommandPrefix);
}

Result<std::string> read_obs_remote_cmd(std::string_view json) {
  Result<JsonValue> parsed = parse_json(json);
  if (!parsed) return parsed.error();
  auto fields = record_fields(*parsed, kCmdFields, "ObsRemoteCmd");
  if (!fields) return fields.error();
  std::string action;
  FieldReader r(kCmdFields, *fields, JsonContext::document);
  r.text(0, action);
  if (!r.ok()) return r.error();
  return action;
}

}  // namespace kq
