// Return audio: the OBS computer records what its default playback device plays and sends it
// as "KQR1" datagrams to the gaming PC (return_audio_sender); the gaming PC receives them on
// UDP 47923 and plays them on the chosen playback device at the chosen volume
// (return_audio_player). Both follow the return_audio_enabled setting while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "config/settings.h"
#include "kq/net/socket.h"
#include "kq/proto/records.h"
#include "net/net_env.h"

namespace kq {

using ReturnAudioStop = std::shared_ptr<std::atomic<bool>>;

struct ReturnAudioEnv {
  std::function<AppConfig()> settings;                            // config_snapshot
  std::function<std::optional<std::string>()> return_target;      // SharedState::return_audio_target
  std::function<Result<std::unique_ptr<AudioSource>>()> open_capture;  // open_return_capture
  std::function<Result<std::unique_ptr<AudioPlayback>>(const std::string&)> open_playback;
  // The addresses the player accepts return audio from (the paired computers, the target peer,
  // the receivers that authenticated and the return-audio target); asked again every 2 s.
  std::function<std::vector<IpAddress>()> allowed_senders;
  std::uint16_t player_port = kReturnAudioPort;
  std::uint16_t peer_port = kReturnAudioPort;  // added to target_peer_ip
};

// The program's environment (settings, runtime state, platform audio).
ReturnAudioEnv program_return_audio_env();

// The samples of a received datagram when it is one to play: exactly one packet long (1944
// bytes) with the "KQR1" magic. Anything else (other lengths, "KQA1", other magics) gives
// nothing.
std::optional<std::vector<std::int16_t>> return_audio_samples(std::span<const std::uint8_t> datagram);

// The player's volume: v limited to 0..2; within 0.02 of 1 the samples stay as they are,
// else each becomes sample x v limited to the 16-bit range and truncated toward zero.
void apply_return_volume(std::vector<std::int16_t>& samples, float volume);

// Where the sender sends: the runtime state's target when set, else target_peer_ip with the
// return port; nothing when neither is usable.
std::optional<SocketAddress> return_audio_destination(const std::optional<std::string>& target,
                                                      const std::string& target_peer_ip,
                                                      std::uint16_t peer_port);

// The addresses of the computers this one knows: target_peer_ip, the paired devices, the
// receivers that authenticated, the return-audio target. Texts that are no address are skipped.
std::vector<IpAddress> known_peer_addresses(const std::string& target_peer_ip,
                                            const std::vector<std::string>& paired_ips,
                                            const std::vector<SocketAddress>& authenticated,
                                            const std::optional<std::string>& return_target);

// Thread bodies; each ends when `stop` is set (the program never sets it). The player plays
// only datagrams whose source is an allowed sender.
void return_audio_sender(const ReturnAudioStop& stop, const ReturnAudioEnv& env);
void return_audio_player(const ReturnAudioStop& stop, const ReturnAudioEnv& env);

// Start-up: the player when the role is sender or both, then the sender when the role is
// receiver or both, sharing one stop flag (returned).
ReturnAudioStop start_return_audio_threads(PeerRole role);

// The tray's return-audio switch: turns return_audio_enabled on or off and saves it. The
// running threads follow within about 200 ms (the sender stops or resumes recording, the
// player closes or reopens its stream). Returns the new state.
bool set_return_audio_enabled(bool on);
bool toggle_return_audio();

}  // namespace kq
