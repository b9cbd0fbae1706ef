/*
 * Maps the protocol's enumerations to and from their JSON names, and reads and writes the shared
 * records: audio channels, stream statistics, paired devices and the paired-device store. Each
 * name table is indexed by the enum's numeric value. Writers look names up with at(), and readers
 * turn a matched position back into the enum with a cast. Record readers check an object against a
 * field-name array through record_fields, then fill the struct with FieldReader by index into that
 * array; list readers wrap an element reader in read_list. Writers build JsonValue objects in the
 * same field order.
 */
#include "kq/proto/records.h"

#include <array>

#include "json_fields.h"

namespace kq {

using proto_detail::FieldReader;
using proto_detail::read_enum;
using proto_detail::record_fields;

namespace {

// Each position must equal the VideoCodec value: index 0 is written and read as "hevc", 1 as
// "h264" and 2 as "av1". kCodecLabels follows the same order for display text.
constexpr std::array<std::string_view, 3> kCodecNames{"hevc", "h264", "av1"};
constexpr std::array<std::string_view, 3> kCodecLabels{"H.265 (HEVC)", "H.264 (AVC)", "AV1"};
// The other name tables follow the same rule for their enums. A new enumerator needs its name at
// the matching position; otherwise json_name throws std::out_of_range for it and no reader ever
// yields it.
constexpr std::array<std::string_view, 3> kRoleNames{"sender", "receiver", "both"};
constexpr std::array<std::string_view, 2> kColorNames{"sdr709", "hdr2100_pq"};
constexpr std::array<std::string_view, 4> kKindNames{"app_include", "device_loopback",
                                                     "device_exclude_app", "mic"};

// The order in each of these arrays gives both the index every FieldReader call uses and the order
// the writers emit fields.
constexpr std::array<std::string_view, 6> kChannelFields{"id",     "name",  "kind",
                                                         "target", "muted", "gain"};
constexpr std::array<std::string_view, 11> kStatsFields{
    "fps",   "width",        "height",  "bitrate_mbps", "rtt_ms",        "dropped_packets",
    "codec", "hdr",          "capture_mode", "privacy", "connected_peer"};
constexpr std::array<std::string_view, 5> kDeviceFields{"device_id", "name", "ip", "token",
                                                        "last_seen_unix"};
constexpr std::array<std::string_view, 1> kStoreFields{"devices"};

// Turns the position that read_enum matched in names into E. This is only correct while the table
// order matches the enum's declaration order.
template <class E, std::size_t N>
Result<E> read_named(const JsonValue& value, const std::array<std::string_view, N>& names,
                     JsonContext context) {
  Result<std::size_t> index = read_enum(value, names, context);
  if (!index) return index.error();
  return static_cast<E>(*index);
}

// Reads each element with reader and stops at the first failure, returning that element's error
// instead of a partial list. A non-array gives invalid_type with the what text, e.g. "a list of
// VideoCodec". An empty array gives an empty vector.
template <class T, class F>
Result<std::vector<T>> read_list(const JsonValue& value, JsonContext context, F reader,
                                 std::string_view what) {
  if (!value.is_array()) return proto_detail::invalid_type(value, what);
  std::vector<T> items;
  items.reserve(value.size());
  for (const JsonValue& element : value.as_array()) {
    Result<T> item = reader(element, context);
    if (!item) return item.error();
    items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace

// at() throws std::out_of_range for an enum value past the end of the table, rather than reading
// beyond it.
std::string_view json_name(VideoCodec value) { return kCodecNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(PeerRole value) { return kRoleNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(ColorMode value) { return kColorNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(AudioChannelKind value) {
  return kKindNames.at(static_cast<std::size_t>(value));
}

std::string_view video_codec_label(VideoCodec codec) {
  return kCodecLabels.at(static_cast<std::size_t>(codec));
}

// Checks the index against the table size: 0 to 2 map to a codec, and 3 or more give nullopt.
std::optional<VideoCodec> video_codec_from_index(std::uint8_t index) {
  if (index >= kCodecNames.size()) return std::nullopt;
  return static_cast<VideoCodec>(index);
}

Result<VideoCodec> read_video_codec(const JsonValue& value, JsonContext context) {
  return read_named<VideoCodec>(value, kCodecNames, context);
}

Result<PeerRole> read_peer_role(const JsonValue& value, JsonContext context) {
  return read_named<PeerRole>(value, kRoleNames, context);
}

Result<ColorMode> read_color_mode(const JsonValue& value, JsonContext context) {
  return read_named<ColorMode>(value, kColorNames, context);
}

Result<AudioChannelKind> read_audio_channel_kind(const JsonValue& value, JsonContext context) {
  return read_named<AudioChannelKind>(value, kKindNames, context);
}

Result<AudioChannelInfo> read_audio_channel_info(const JsonValue& value, JsonContext context) {
  auto fields = record_fields(value, kChannelFields, "AudioChannelInfo");
  if (!fields) return fields.error();
  AudioChannelInfo channel;
  FieldReader r(kChannelFields, *fields, context);
  r.u16(0, channel.id);
  r.text(1, channel.name);
  // kind is an enumeration, so it is read through read_audio_channel_kind instead of as text.
  r.with(2, channel.kind, read_audio_channel_kind);
  r.text(3, channel.target);
  r.boolean(4, channel.muted);
  r.f32(5, channel.gain);
  if (!r.ok()) return r.error();
  return channel;
}

Result<StreamStats> read_stream_stats(const JsonValue& value, JsonContext context) {
  auto fields = record_fields(value, kStatsFields, "StreamStats");
  if (!fields) return fields.error();
  StreamStats stats;
  FieldReader r(kStatsFields, *fields, context);
  r.f32(0, stats.fps);
  r.u32(1, stats.width);
  r.u32(2, stats.height);
  r.f32(3, stats.bitrate_mbps);
  r.f32(4, stats.rtt_ms);
  r.u64(5, stats.dropped_packets);
  // codec and capture_mode are free text here, not VideoCodec names.
  r.text(6, stats.codec);
  r.boolean(7, stats.hdr);
  r.text(8, stats.capture_mode);
  r.boolean(9, stats.privacy);
  r.text(10, stats.connected_peer);
  if (!r.ok()) return r.error();
  return stats;
}

Result<PairedDevice> read_paired_device(const JsonValue& value, JsonContext context) {
  auto fields = record_fields(value, kDeviceFields, "PairedDevice");
  if (!fields) return fields.error();
  PairedDevice device;
  FieldReader r(kDeviceFields, *fields, context);
  r.text(0, device.device_id);
  r.text(1, device.name);
  r.text(2, device.ip);
  r.text(3, device.token);
  r.u64(4, device.last_seen_unix);
  if (!r.ok()) return r.error();
  return device;
}

Result<PairedStore> read_paired_store_value(const JsonValue& value, JsonContext context) {
  auto fields = record_fields(value, kStoreFields, "PairedStore");
  if (!fields) return fields.error();
  PairedStore store;
  FieldReader r(kStoreFields, *fields, context);
  // devices is a list, so the reader wraps read_list around read_paired_device. One bad device
  // fails the whole store.
  r.with(0, store.devices, [](const JsonValue& list, JsonContext c) {
    return read_list<PairedDevice>(list, c, read_paired_device, "a list of PairedDevice");
  });
  if (!r.ok()) return r.error();
  return store;
}

Result<std::vector<AudioChannelInfo>> read_audio_channel_list(const JsonValue& value,
                                                              JsonContext context) {
  return read_list<AudioChannelInfo>(value, context, read_audio_channel_info,
                                     "a list of AudioChannelInfo");
}

Result<std::vector<VideoCodec>> read_video_codec_list(const JsonValue& value,
                                                      JsonContext context) {
  return read_list<VideoCodec>(value, context, read_video_codec, "a list of VideoCodec");
}

// Parses the whole document first, then reads the store from its root with JsonContext::document.
// A parse error returns before any field is looked at.
Result<PairedStore> read_paired_store(std::string_view text) {
  Result<JsonValue> document = parse_json(text);
  if (!document) return document.error();
  return read_paired_store_value(*document, JsonContext::document);
}

// Enumerations are written as plain name strings, e.g. VideoCodec::av1 as "av1".
JsonValue to_json_value(VideoCodec value) { return JsonValue(json_name(value)); }
JsonValue to_json_value(PeerRole value) { return JsonValue(json_name(value)); }
JsonValue to_json_value(ColorMode value) { return JsonValue(json_name(value)); }
JsonValue to_json_value(AudioChannelKind value) { return JsonValue(json_name(value)); }

JsonValue to_json_value(const AudioChannelInfo& channel) {
  JsonValue::Object o;
  o.reserve(kChannelFields.size());
  o.emplace_back("id", JsonValue::from_u64(channel.id));
  o.emplace_back("name", JsonValue(channel.name));
  o.emplace_back("kind", to_json_value(channel.kind));
  o.emplace_back("target", JsonValue(channel.target));
  o.emplace_back("muted", JsonValue(channel.muted));
  // gain stays a 32-bit float here; audio_channels_to_json swaps in the widened form.
  o.emplace_back("gain", JsonValue::from_float(channel.gain));
  return JsonValue(std::move(o));
}

JsonValue to_json_value(const StreamStats& stats) {
  JsonValue::Object o;
  o.reserve(kStatsFields.size());
  o.emplace_back("fps", JsonValue::from_float(stats.fps));
  o.emplace_back("width", JsonValue::from_u64(stats.width));
  o.emplace_back("height", JsonValue::from_u64(stats.height));
  o.emplace_back("bitrate_mbps", JsonValue::from_float(stats.bitrate_mbps));
  o.emplace_back("rtt_ms", JsonValue::from_float(stats.rtt_ms));
  o.emplace_back("dropped_packets", JsonValue::from_u64(stats.dropped_packets));
  o.emplace_back("codec", JsonValue(stats.codec));
  o.emplace_back("hdr", JsonValue(stats.hdr));
  o.emplace_back("capture_mode", JsonValue(stats.capture_mode));
  o.emplace_back("privacy", JsonValue(stats.privacy));
  o.emplace_back("connected_peer", JsonValue(stats.connected_peer));
  return JsonValue(std::move(o));
}

JsonValue to_json_value(const PairedDevice& device) {
  JsonValue::Object o;
  o.reserve(kDeviceFields.size());
  o.emplace_back("device_id", JsonValue(device.device_id));
  o.emplace_back("name", JsonValue(device.name));
  o.emplace_back("ip", JsonValue(device.ip));
  o.emplace_back("token", JsonValue(device.token));
  o.emplace_back("last_seen_unix", JsonValue::from_u64(device.last_seen_unix));
  return JsonValue(std::move(o));
}

// Each device goes through to_json_value(PairedDevice), so the store's text includes every token.
// The result is the one-field object that read_paired_store_value expects.
JsonValue to_json_value(const PairedStore& store) {
  JsonValue::Array devices;
  devices.reserve(store.devices.size());
  for (const PairedDevice& device : store.devices) devices.push_back(to_json_value(device));
  JsonValue::Object o;
  o.emplace_back("devices", JsonValue(std::move(devices)));
  return JsonValue(std::move(o));
}

JsonValue audio_channel_list_to_json(std::span<const AudioChannelInfo> channels) {
  JsonValue::Array items;
  items.reserve(channels.size());
  for (const AudioChannelInfo& channel : channels) items.push_back(to_json_value(channel));
  return JsonValue(std::move(items));
}

JsonValue video_codec_to_json(VideoCodec codec) { return to_json_value(codec); }

JsonValue json_string_value(std::string_view text) { return JsonValue(text); }

JsonValue audio_channels_to_json(std::span<const AudioChannelInfo> channels) {
  JsonValue::Array items;
  items.reserve(channels.size());
  for (const AudioChannelInfo& channel : channels) {
    // Starts from the standard channel object so the field order stays the same, then replaces
    // only the gain value in place.
    JsonValue entry = to_json_value(channel);
    // The web page gets the gain widened to double precision; not finite writes null.
    entry.set("gain", JsonValue::from_double(static_cast<double>(channel.gain)));
    items.push_back(std::move(entry));
  }
  return JsonValue(std::move(items));
}

// Builds a four-field object per device and leaves out token, unlike to_json_value(PairedDevice).
// reserve(4) matches that count.
JsonValue paired_devices_to_json(std::span<const PairedDevice> devices) {
  JsonValue::Array items;
  items.reserve(devices.size());
  for (const PairedDevice& device : devices) {
    JsonValue::Object o;
    o.reserve(4);
    o.emplace_back("device_id", JsonValue(device.device_id));
    o.emplace_back("name", JsonValue(device.name));
    o.emplace_back("ip", JsonValue(device.ip));
    o.emplace_back("last_seen_unix", JsonValue::from_u64(device.last_seen_unix));
    items.push_back(JsonValue(std::move(o)));
  }
  return JsonValue(std::move(items));
}

}  // namespace kq
