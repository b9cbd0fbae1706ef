// The shared vocabulary of the protocol: four enumerations and four records, their JSON
// names, their readers and their writers.
//
// Reading rules (every reader of this library follows them):
//  - An enumeration is read from its lower-case JSON name only: a string ("hevc") or an object
//    with exactly one member named after the value whose value is null ({"hevc": null}). Inside a
//    control message (JsonContext::message) that member may also hold an empty object
//    ({"hevc": {}}). Numbers, other shapes and other names (any other case included) are errors.
//  - A record is read in object form (members in any order, unknown members skipped, a field
//    given twice refused, every field required; the error names the first missing field in
//    field order) or in array form (exactly the record's fields, as values in field order).
//  - Unsigned integer fields take integers written without fraction, exponent or minus sign that
//    fit the field. 32-bit float fields take any number, rounded to the nearest float; a number
//    whose float is not finite (1e39) is refused, so every float read can be written back.
//    Booleans take true/false, texts take strings, null is accepted nowhere.
// Errors carry a short English message naming what was wrong (no position for field errors).
//
// Writers emit the fields in field order; 32-bit floats as the shortest text that reads back
// as the same float (1.0, 0.8), null when not finite.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"
#include "kq/result.h"

namespace kq {

// Where a value is read. Documents read on their own (config.json, channels.json, paired.json,
// a beacon, OBS status records) use `document`; values inside a control message use `message`,
// which additionally reads an enumeration from {"name": {}}.
enum class JsonContext : std::uint8_t { document, message };

// ---- Enumerations: the numeric value is the index of the value. ----

// Video compression format. Media headers carry index + 1.
enum class VideoCodec : std::uint8_t { hevc = 0, h264 = 1, av1 = 2 };
// Role of a computer running the sender application.
enum class PeerRole : std::uint8_t { sender = 0, receiver = 1, both = 2 };
// Colour description of a video stream.
enum class ColorMode : std::uint8_t { sdr709 = 0, hdr2100_pq = 1 };
// What one audio channel captures; the channel's `target` names the thing captured.
enum class AudioChannelKind : std::uint8_t {
  app_include = 0,         // one executable (e.g. "cod.exe") with its child processes
  device_loopback = 1,     // a playback device id ("" = default playback device)
  device_exclude_app = 2,  // everything played except one executable
  mic = 3,                 // a capture device id ("" = default capture device)
};

// JSON names ("hevc", "sender", "sdr709", "app_include", ...).
std::string_view json_name(VideoCodec value);
std::string_view json_name(PeerRole value);
std::string_view json_name(ColorMode value);
std::string_view json_name(AudioChannelKind value);

// Display label of a codec: "H.265 (HEVC)", "H.264 (AVC)", "AV1".
std::string_view video_codec_label(VideoCodec codec);

// The codec of an index 0..2, or nothing.
std::optional<VideoCodec> video_codec_from_index(std::uint8_t index);

// ---- Records (fields in their fixed order) ----

struct AudioChannelInfo {
  std::uint16_t id = 0;  // identifies the channel in "KQA1" packets and audio levels
  std::string name;
  AudioChannelKind kind = AudioChannelKind::app_include;
  std::string target;
  bool muted = false;
  float gain = 1.0f;  // linear factor; 1.0 leaves samples unchanged

  bool operator==(const AudioChannelInfo&) const = default;
};

// The sender's stream figures. The default value is the empty record.
struct StreamStats {
  float fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float bitrate_mbps = 0;
  float rtt_ms = 0;
  std::uint64_t dropped_packets = 0;
  std::string codec;  // display label, e.g. "H.265 (HEVC)"
  bool hdr = false;
  std::string capture_mode;  // "DXGI" or "WGC"
  bool privacy = false;
  std::string connected_peer;

  bool operator==(const StreamStats&) const = default;
};

struct PairedDevice {
  std::string device_id;
  std::string name;
  std::string ip;
  std::string token;  // 48 lower-case hex characters; never shown
  std::uint64_t last_seen_unix = 0;

  bool operator==(const PairedDevice&) const = default;
};

// The content of paired.json.
struct PairedStore {
  std::vector<PairedDevice> devices;

  bool operator==(const PairedStore&) const = default;
};

// ---- Readers ----

Result<VideoCodec> read_video_codec(const JsonValue& value,
                                    JsonContext context = JsonContext::document);
Result<PeerRole> read_peer_role(const JsonValue& value,
                                JsonContext context = JsonContext::document);
Result<ColorMode> read_color_mode(const JsonValue& value,
                                  JsonContext context = JsonContext::document);
Result<AudioChannelKind> read_audio_channel_kind(const JsonValue& value,
                                                 JsonContext context = JsonContext::document);

Result<AudioChannelInfo> read_audio_channel_info(const JsonValue& value,
                                                 JsonContext context = JsonContext::document);
Result<StreamStats> read_stream_stats(const JsonValue& value,
                                      JsonContext context = JsonContext::document);
Result<PairedDevice> read_paired_device(const JsonValue& value,
                                        JsonContext context = JsonContext::document);
Result<PairedStore> read_paired_store_value(const JsonValue& value,
                                            JsonContext context = JsonContext::document);

// A JSON array of channels (channels.json, a beacon's "channels", channel_list); the element
// forms may be mixed; an error in any element fails the whole list.
Result<std::vector<AudioChannelInfo>> read_audio_channel_list(
    const JsonValue& value, JsonContext context = JsonContext::document);
// A JSON array of codec names; order and duplicates kept.
Result<std::vector<VideoCodec>> read_video_codec_list(
    const JsonValue& value, JsonContext context = JsonContext::document);

// The whole text of paired.json: one PairedStore, only JSON white space after it.
Result<PairedStore> read_paired_store(std::string_view text);

// ---- Writers (record form, floats as 32-bit values) ----

JsonValue to_json_value(VideoCodec value);
JsonValue to_json_value(PeerRole value);
JsonValue to_json_value(ColorMode value);
JsonValue to_json_value(AudioChannelKind value);
JsonValue to_json_value(const AudioChannelInfo& channel);
JsonValue to_json_value(const StreamStats& stats);
JsonValue to_json_value(const PairedDevice& device);  // the token included: for paired.json
JsonValue to_json_value(const PairedStore& store);    // {"devices": [...]}
// An array of channel records (channels.json, beacons, channel_list).
JsonValue audio_channel_list_to_json(std::span<const AudioChannelInfo> channels);

// ---- Builders for the local web API's answers ----

// A JSON string holding the codec's JSON name.
JsonValue video_codec_to_json(VideoCodec codec);
// A JSON string holding a copy of the text.
JsonValue json_string_value(std::string_view text);
// Channel objects with "gain" widened to double precision (0.8 -> 0.800000011920929).
JsonValue audio_channels_to_json(std::span<const AudioChannelInfo> channels);
// Display entries "device_id", "name", "ip", "last_seen_unix": never the token.
JsonValue paired_devices_to_json(std::span<const PairedDevice> devices);

}  // namespace kq
