/*
 * Handles datagrams on the media path. It tells remote commands from audio by their first bytes,
 * parses audio packets, and routes them to the OBS audio sources of their channel. route_audio
 * reads the hub's source list and sender state, asks the automatic routing at most once per
 * packet, and places the packet on a per-sender, per-channel timeline before output. Remote
 * commands pass a LAN-address check, a peer check, parsing and the hub's admission gate, and are
 * then queued as OBS UI tasks.
 */
#include "receive/media_packets.h"

#include <cstring>

#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"
#include "kq/proto/obs.h"

namespace kq {

namespace {

// Little-endian: the bytes 01 00 00 00 give 1.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Each task looks the table up when it runs and skips a frontend slot that is null, since those
// slots are optional.
void task_streaming_start(void*) {
  const ObsApi* api = obs_api();
  if (api != nullptr && api->obs_frontend_streaming_start != nullptr) api->obs_frontend_streaming_start();
}
void task_streaming_stop(void*) {
  const ObsApi* api = obs_api();
  if (api != nullptr && api->obs_frontend_streaming_stop != nullptr) api->obs_frontend_streaming_stop();
}
void task_recording_start(void*) {
  const ObsApi* api = obs_api();
  if (api != nullptr && api->obs_frontend_recording_start != nullptr) api->obs_frontend_recording_start();
}
void task_recording_stop(void*) {
  const ObsApi* api = obs_api();
  if (api != nullptr && api->obs_frontend_recording_stop != nullptr) api->obs_frontend_recording_stop();
}

}  // namespace

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
  // The text tag needs at least one byte after it, so a bare four-byte "KQC1" falls through to the
  // audio check.
  if (datagram.size() >= 5 && std::memcmp(datagram.data(), "KQC1", 4) == 0) {
    return DatagramKind::RemoteCommand;
  }
  if (datagram.size() >= 4 && read_u32(datagram, 0) == kMagicAudio) return DatagramKind::ChannelAudio;
  return DatagramKind::Other;
}

std::optional<ReceivedAudio> parse_audio_packet(std::span<const std::uint8_t> datagram) {
  // An odd size would leave half of a 16-bit sample.
  if (datagram.size() < kAudioHeaderSize || datagram.size() % 2 != 0) return std::nullopt;
  ReceivedAudio audio;
  audio.magic = read_u32(datagram, 0);
  // Both the channel and return magics parse here, though classify_datagram reports only the
  // channel magic as audio.
  if (audio.magic != kMagicAudio && audio.magic != kMagicReturnAudio) return std::nullopt;
  audio.channel = static_cast<std::uint16_t>(datagram[4] | (datagram[5] << 8));
  audio.channels = datagram[6];
  audio.sequence = read_u32(datagram, 8);
  audio.rate = read_u32(datagram, 12);
  if (audio.rate < kMinAudioRate || audio.rate > kMaxAudioRate) return std::nullopt;
  // The 64-bit time is two little-endian halves, with the low word at byte 16.
  audio.time_us = static_cast<std::uint64_t>(read_u32(datagram, 16)) |
                  (static_cast<std::uint64_t>(read_u32(datagram, 20)) << 32);
  audio.samples = datagram.subspan(kAudioHeaderSize);
  return audio;
}

obs::SourceAudio obs_audio_for(const ReceivedAudio& audio, std::uint64_t timestamp) {
  obs::SourceAudio out{};
  const std::size_t samples = audio.samples.size() / 2;
  // A channel count of 0 is taken as 1. Frames are then capped at half the samples because OBS is
  // told the data is stereo; e.g. 960 samples on 1 channel give 960 frames, capped to 480.
  const std::size_t channels = audio.channels == 0 ? 1 : audio.channels;
  std::size_t frames = samples / channels;
  if (frames > samples / 2) frames = samples / 2;
  out.data[0] = audio.samples.data();
  out.frames = static_cast<std::uint32_t>(frames);
  out.speakers = obs::SPEAKERS_STEREO;
  out.format = obs::AUDIO_FORMAT_16BIT;
  out.samples_per_sec = audio.rate;
  out.timestamp = timestamp;
  return out;
}

std::uint64_t obs_clock_ns(const ObsApi& api) {
  // os_gettime_ns is optional; without it the clock falls back to the video frame time, which is a
  // required slot.
  return api.os_gettime_ns != nullptr ? api.os_gettime_ns() : api.obs_get_video_frame_time();
}

// Returns the number of sources fed: 0 when no table is installed, no source matches, or the
// timeline gives no placement.
std::size_t route_audio(HubState& hub, AudioRouting& routing, const ReceivedAudio& audio,
                        const std::string& sender) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return 0;
  const std::uint64_t now = obs_clock_ns(*api);
  auto gate = hub.audio_sources.outputs();
  std::vector<obs::Source*> targets;
  std::optional<bool> automatic_plays;  // asked once, at the first automatic source of the channel
  for (const AudioSourceEntry& entry : hub.audio_sources.copy()) {
    if (entry.source == nullptr || entry.channel_id != audio.channel) continue;
    if (entry.target.empty()) {
      if (!automatic_plays) {
        automatic_plays = routing.automatic.plays(sender, audio.channel, hub.current_peer.get(), now);
      }
      if (!*automatic_plays) continue;
    } else if (entry.target != sender) {
      continue;
    }
    targets.push_back(entry.source);
  }
  // Only when no automatic source asked is the stream reported as heard; plays is asked with the
  // same sender, channel and time otherwise.
  if (!automatic_plays) routing.automatic.heard(sender, audio.channel, now);
  // Only a stream that reaches a source gets a timeline.
  if (targets.empty()) return 0;
  obs::SourceAudio record = obs_audio_for(audio, 0);
  // place works from sequence, frame count, rate and the clock. An empty placement drops the
  // packet; otherwise zeroed frames are output at silence_ns ahead of the packet when
  // silent_frames is non-zero.
  const auto placement =
      routing.timelines.of(sender, audio.channel).place(audio.sequence, record.frames, audio.rate, now);
  if (!placement) return 0;
  if (placement->silent_frames > 0) {
    // Two int16 values per frame, because the record declares stereo 16-bit audio.
    const std::vector<std::int16_t> silence(static_cast<std::size_t>(placement->silent_frames) * 2, 0);
    obs::SourceAudio quiet = record;
    quiet.data[0] = reinterpret_cast<const std::uint8_t*>(silence.data());
    quiet.frames = placement->silent_frames;
    quiet.timestamp = placement->silence_ns;
    for (obs::Source* source : targets) api->obs_source_output_audio(source, &quiet);
  }
  record.timestamp = placement->timestamp_ns;
  for (obs::Source* source : targets) api->obs_source_output_audio(source, &record);
  return targets.size();
}

bool is_lan_address(std::string_view text) {
  const auto address = IpAddress::parse(text);
  if (!address) return false;
  const auto& b = address->bytes();
  // IPv4 ranges: 10/8, 127/8, 169.254/16, 172.16/12 (second byte 16 to 31) and 192.168/16; e.g.
  // 172.31.x gives 31 & 0xF0 = 16.
  if (address->is_v4()) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // For IPv6 only ::1 and fe80::/10 count; e.g. fe80:: has b[1] = 0x80, and 0x80 & 0xC0 is 0x80.
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  return loopback || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool remote_command_allowed(HubState& hub, PairedStoreCache& paired, const std::string& sender) {
  // The LAN check comes first; then the authenticated peer, the selected peer, and finally any
  // paired device with that address, read through the cache.
  if (sender.empty() || !is_lan_address(sender)) return false;
  const std::string authenticated = hub.authenticated_peer.get();
  if (!authenticated.empty() && authenticated == sender) return true;
  const std::string selected = hub.selected_peer.get();
  if (!selected.empty() && selected == sender) return true;
  for (const PairedDevice& device : paired.get().devices) {
    if (device.ip == sender) return true;
  }
  return false;
}

obs::Task remote_command_task(std::string_view action) {
  if (action == "start_stream") return task_streaming_start;
  if (action == "stop_stream") return task_streaming_stop;
  if (action == "start_record") return task_recording_start;
  if (action == "stop_record") return task_recording_stop;
  return nullptr;
}

bool handle_remote_command(HubState& hub, PairedStoreCache& paired, std::span<const std::uint8_t> datagram,
                           const std::string& sender, std::chrono::steady_clock::time_point now) {
  if (classify_datagram(datagram) != DatagramKind::RemoteCommand) return false;
  if (!remote_command_allowed(hub, paired, sender)) return false;
  // Skips the four-byte tag; the rest of the datagram is the JSON command.
  const std::string_view json(reinterpret_cast<const char*>(datagram.data()) + 4, datagram.size() - 4);
  Result<std::string> action = read_obs_remote_cmd(json);
  if (!action) return false;
  const ObsApi* api = obs_api();
  if (api == nullptr || api->obs_queue_task == nullptr) return false;
  const obs::Task task = remote_command_task(*action);
  if (task == nullptr) return false;
  // Admission comes last, so a command with no table, no queue function or an unknown action never
  // reaches the gate.
  if (!hub.remote_commands.admit(*action, now)) return false;
  // Queued for the UI thread with no parameter and without waiting for it to run.
  api->obs_queue_task(obs::TASK_UI, task, nullptr, false);
  return true;
}

}  // namespace kq
