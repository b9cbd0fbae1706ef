// What the OBS plug-in and the sender application tell each other besides media:
//  - ObsRemoteStats: OBS's figures, sent once a second as "KQO1" + compact JSON to UDP 47920;
//  - ObsIpcStatus: the plug-in's local status line to 127.0.0.1:47925, compact JSON + "\n";
//  - ObsRemoteCmd: {"action": text}, sent as "KQC1" + JSON to UDP 47922 of the OBS computer.
// The "KQO1" and "KQC1" prefixes are the four ASCII letters in letter order (unlike the media
// magics). The records are read by the record rules of records.h (object or array form, every
// field required, unknown keys skipped, finite floats only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

inline constexpr std::string_view kObsStatsPrefix = "KQO1";
inline constexpr std::string_view kObsCommandPrefix = "KQC1";

struct ObsRemoteStats {
  std::string peer_ip;  // "" as sent; the receiver puts the datagram's source address here
  bool streaming = false;
  bool recording = false;
  float fps = 0;
  float avg_frame_ms = 0;
  std::uint32_t dropped_frames = 0;
  std::uint32_t total_stream_frames = 0;
  float dropped_pct = 0;
  std::uint32_t lagged_frames = 0;
  std::uint32_t total_render_frames = 0;
  float lagged_pct = 0;
  float bitrate_kbps = 0;
  float congestion = 0;
  std::uint64_t updated_ms_ago = 0;  // 0 as sent; the age of the figures when handed out

  bool operator==(const ObsRemoteStats&) const = default;
};

// The datagram: "KQO1" followed by the compact JSON object, floats as their shortest 32-bit
// text (null when not finite).
std::string obs_remote_stats_datagram(const ObsRemoteStats& stats);
// True for a datagram longer than 4 bytes that begins with "KQO1".
bool is_obs_remote_stats_datagram(std::string_view datagram);
// Reads the JSON after the prefix (the whole rest of the datagram).
Result<ObsRemoteStats> obs_remote_stats_from_json(std::string_view json);
// The object for the local web API: the 14 keys in order, floats widened to double precision
// (0.8 -> 0.800000011920929), null when not finite.
JsonValue obs_remote_stats_to_json(const ObsRemoteStats& stats);

struct ObsIpcStatus {
  bool obs_connected = false;
  std::string receiving_from;
  float fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec;  // display label of the last decoded picture's codec, or ""
  bool hdr = false;
  std::uint64_t dropped = 0;
  std::uint64_t updated_unix = 0;

  bool operator==(const ObsIpcStatus&) const = default;
};

// The object with the nine keys in order; "fps" widened to double precision (59.94 is written
// 59.939998626708984, 60 as 60.0).
JsonValue obs_ipc_status_to_json(const ObsIpcStatus& status);
// The line the plug-in writes: compact JSON followed by "\n".
std::string obs_ipc_status_line(const ObsIpcStatus& status);
// Reads one status line: JSON white space (the line feed included) may surround the value.
Result<ObsIpcStatus> read_obs_ipc_status(std::string_view line);

// {"action":"<action>"} with the action escaped as a JSON string.
std::string obs_remote_cmd_json(std::string_view action);
// "KQC1" followed by obs_remote_cmd_json(action).
std::string obs_remote_cmd_datagram(std::string_view action);
// True for a datagram of at least 5 bytes that begins with "KQC1".
bool is_obs_remote_cmd_datagram(std::string_view datagram);
// The action of the JSON after the prefix: an object whose string member "action" occurs once
// (other members ignored), or an array holding exactly the action string. The action is not
// checked against the known ones.
Result<std::string> read_obs_remote_cmd(std::string_view json);

}  // namespace kq
