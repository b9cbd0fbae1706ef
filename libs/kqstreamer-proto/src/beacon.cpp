#include "kq/proto/beacon.h"

#include <array>

#include "json_fields.h"

namespace kq {
namespace {

constexpr std::array<std::string_view, 15> kBeaconFields{
    "proto",       "device_id", "name",        "os",          "role",
    "ip",          "control_port", "media_port", "return_port", "codecs",
    "hdr_capable", "streaming", "privacy",     "channels",    "version"};

}  // namespace

std::string beacon_to_json(const DiscoveryBeacon& b) {
  JsonValue::Object o;
  o.reserve(kBeaconFields.size());
  o.emplace_back("proto", JsonValue::from_u64(b.proto));
  o.emplace_back("device_id", JsonValue(b.device_id));
  o.emplace_back("name", JsonValue(b.name));
  o.emplace_back("os", JsonValue(b.os));
  o.emplace_back("role", to_json_value(b.role));
  o.emplace_back("ip", JsonValue(b.ip));
  o.emplace_back("control_port", JsonValue::from_u64(b.control_port));
  o.emplace_back("media_port", JsonValue::from_u64(b.media_port));
  o.emplace_back("return_port", JsonValue::from_u64(b.return_port));
  JsonValue::Array codecs;
  codecs.reserve(b.codecs.size());
  for (VideoCodec codec : b.codecs) codecs.push_back(to_json_value(codec));
  o.emplace_back("codecs", JsonValue(std::move(codecs)));
  o.emplace_back("hdr_capable", JsonValue(b.hdr_capable));
  o.emplace_back("streaming", JsonValue(b.streaming));
  o.emplace_back("privacy", JsonValue(b.privacy));
  o.emplace_back("channels", audio_channel_list_to_json(b.channels));
  o.emplace_back("version", JsonValue(b.version));
  return to_json_compact(JsonValue(std::move(o)));
}

Result<DiscoveryBeacon> beacon_from_json(std::string_view datagram) {
  Result<JsonValue> parsed = parse_json(datagram);
  if (!parsed) return parsed.error();
  auto fields = proto_detail::record_fields(*parsed, kBeaconFields, "DiscoveryBeacon");
  if (!fields) return fields.error();
  DiscoveryBeacon b;
  proto_detail::FieldReader r(kBeaconFields, *fields, JsonContext::document);
  r.u16(0, b.proto);
  r.text(1, b.device_id);
  r.text(2, b.name);
  r.text(3, b.os);
  r.with(4, b.role, read_peer_role);
  r.text(5, b.ip);
  r.u16(6, b.control_port);
  r.u16(7, b.media_port);
  r.u16(8, b.return_port);
  r.with(9, b.codecs, read_video_codec_list);
  r.boolean(10, b.hdr_capable);
  r.boolean(11, b.streaming);
  r.boolean(12, b.privacy);
  r.with(13, b.channels, read_audio_channel_list);
  r.text(14, b.version);
  if (!r.ok()) return r.error();
  return b;
}

}  // namespace kq
