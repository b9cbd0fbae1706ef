// What the media port receives besides video fragments: channel audio ("KQA1") and remote OBS
// commands ("KQC1"), and how each reaches OBS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio_choice.h"
#include "audio/audio_timeline.h"
#include "obsapi/obs_abi.h"
#include "obsapi/obs_api.h"
#include "receive/paired_store.h"

namespace kq {

struct HubState;

enum class DatagramKind { RemoteCommand, ChannelAudio, Other };

// Sorted by the first bytes: "KQC1" and at least one more byte, then the "KQA1" magic.
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

struct ReceivedAudio {
  std::uint32_t magic = 0;
  std::uint16_t channel = 0;
  std::uint8_t channels = 0;
  std::uint32_t sequence = 0;
  std::uint32_t rate = 0;
  std::uint64_t time_us = 0;
  std::span<const std::uint8_t> samples;  // interleaved little-endian i16, inside the datagram
};

inline constexpr std::uint32_t kMinAudioRate = 8000;
inline constexpr std::uint32_t kMaxAudioRate = 192000;

// The packet's fields, or nothing for a datagram shorter than 24 bytes, of odd length, with
// another magic than "KQA1"/"KQR1", or with a sample rate outside 8 kHz to 192 kHz.
std::optional<ReceivedAudio> parse_audio_packet(std::span<const std::uint8_t> datagram);

// The OBS audio record for a packet: stereo 16-bit, the frame count capped at the complete
// stereo frames the packet holds.
obs::SourceAudio obs_audio_for(const ReceivedAudio& audio, std::uint64_t timestamp);

// OBS's clock: os_gettime_ns when OBS has it, else the time of its current video frame.
std::uint64_t obs_clock_ns(const ObsApi& api);

// What the audio path keeps from one packet to the next.
struct AudioRouting {
  AudioTimelines timelines;
  AutomaticAudioChoice automatic;
};

// Hands the packet to every audio source of its channel that names `sender`, and to those
// without a sender while the automatic choice plays `sender`'s channel, stamped on the timeline
// of its sender and channel (and preceded by the silence of a lost packet). Returns the number
// of sources that received it.
std::size_t route_audio(HubState& hub, AudioRouting& routing, const ReceivedAudio& audio,
                        const std::string& sender);

// True for 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1 and fe80::/10 in text form.
bool is_lan_address(std::string_view address);

// Whether a remote command from `sender` may be carried out: a LAN address that is the sender
// this plug-in has chosen (selected_peer), has authenticated with (authenticated_peer), or one
// that this computer's paired-device store lists. The sender of the last picture alone
// (current_peer) is not enough: any host on the LAN can send a picture.
bool remote_command_allowed(HubState& hub, PairedStoreCache& paired, const std::string& sender);

// The UI task for an action text ("start_stream", "stop_stream", "start_record",
// "stop_record"); null for any other text.
obs::Task remote_command_task(std::string_view action);

// The whole remote command path for one "KQC1" datagram; true when a task was queued. A
// valid command beyond the pace of the hub's RemoteCommandGate is dropped.
bool handle_remote_command(HubState& hub, PairedStoreCache& paired, std::span<const std::uint8_t> datagram,
                           const std::string& sender,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kq
