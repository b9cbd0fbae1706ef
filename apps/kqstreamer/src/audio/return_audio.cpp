/*
 * Builds the return-audio environment from program state and runs the two return-audio threads,
 * which share one atomic stop flag. The sender opens capture only when a destination and the
 * setting allow it, converts what it drains to the wire format, and packetizes it to one UDP
 * address. The player takes datagrams only from allowed peers, applies the configured volume, and
 * writes them to a playback stream. It reopens that stream when the device setting changes. Both
 * threads read the settings on every pass, which is how the tray switch reaches them.
 */
#include "audio/return_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "audio/packetizer.h"
#include "kq/proto/media.h"
#include "config/paired_store.h"
#include "net/shared_state.h"

namespace kq {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void pause(milliseconds ms) { std::this_thread::sleep_for(ms); }

// Reads the first four bytes as a little-endian value; return_audio_samples checks the full packet
// length before it calls this.
std::uint32_t magic_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

ReturnAudioEnv program_return_audio_env() {
  ReturnAudioEnv env;
  env.settings = [] { return config_snapshot(); };
  env.return_target = [] { return shared_state()->return_audio_target.get(); };
  env.open_capture = [] { return open_return_capture(); };
  env.open_playback = [](const std::string& device) { return open_playback(device); };
  // The list is rebuilt on each call, so new pairings and newly authenticated receivers are seen
  // at the player's next 2 s refresh.
  env.allowed_senders = [] {
    std::vector<std::string> paired;
    for (const PairedDevice& d : load_paired_store()) paired.push_back(d.ip);
    auto state = shared_state();
    return known_peer_addresses(config_snapshot().target_peer_ip, paired,
                                state->media_destinations.get(), state->return_audio_target.get());
  };
  return env;
}

std::vector<IpAddress> known_peer_addresses(const std::string& target_peer_ip,
                                            const std::vector<std::string>& paired_ips,
                                            const std::vector<SocketAddress>& authenticated,
                                            const std::optional<std::string>& return_target) {
  std::vector<IpAddress> out;
  // Duplicates are skipped and first-seen order is kept, so the target peer comes first when it
  // parses.
  auto add = [&out](const IpAddress& ip) {
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
  if (auto ip = IpAddress::parse(target_peer_ip)) add(*ip);
  for (const std::string& text : paired_ips) {
    if (auto ip = IpAddress::parse(text)) add(*ip);
  }
  for (const SocketAddress& a : authenticated) add(a.ip);
  if (return_target) {
    // Only the target's IP is kept; its port has no part in deciding which senders are accepted.
    if (auto a = SocketAddress::parse(*return_target)) add(a->ip);
  }
  return out;
}

std::optional<std::vector<std::int16_t>> return_audio_samples(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kAudioPacketSize) return std::nullopt;
  if (magic_of(datagram) != kMagicReturnAudio) return std::nullopt;
  std::vector<std::int16_t> samples(kAudioSamplesPerPacket);
  const std::uint8_t* p = datagram.data() + kAudioHeaderSize;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Two little-endian bytes form a uint16, which is then read as int16; for example, bytes 0x00
    // 0x80 give -32768.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
  }
  return samples;
}

void apply_return_volume(std::vector<std::int16_t>& samples, float volume) {
  // NaN or infinity falls back to unity gain, not silence; a volume of 3.5 is limited to 2.
  float v = std::isfinite(volume) ? std::clamp(volume, 0.0f, 2.0f) : 1.0f;
  if (std::fabs(v - 1.0f) <= 0.02f) return;
  for (std::int16_t& s : samples) {
    const float scaled = std::clamp(static_cast<float>(s) * v, -32768.0f, 32767.0f);
    // The cast truncates toward zero: a sample of 1001 at volume 0.5 gives 500.5, which becomes
    // 500, and -1001 gives -500.
    s = static_cast<std::int16_t>(scaled);
  }
}

std::optional<SocketAddress> return_audio_destination(const std::optional<std::string>& target,
                                                      const std::string& target_peer_ip,
                                                      std::uint16_t peer_port) {
  // A runtime target that is set wins even when it fails to parse; the result is then empty and
  // target_peer_ip is not tried.
  if (target) return SocketAddress::parse(*target);
  if (target_peer_ip.empty()) return std::nullopt;
  auto ip = IpAddress::parse(target_peer_ip);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, peer_port};
}

void return_audio_sender(const ReturnAudioStop& stop, const ReturnAudioEnv& env) {
  // Port 0 lets the system choose the source port; if the bind fails, the thread ends without
  // trying again.
  auto socket = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  if (!socket) return;
  const auto origin = Clock::now();
  // One packetizer serves the thread's whole life, so the sequence runs on across capture reopens;
  // clear_pending drops leftover samples each time.
  AudioPacketizer packetizer(kMagicReturnAudio, kReturnAudioChannel);
  const auto now_us = [origin] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count());
  };

  while (!stop->load()) {
    const AppConfig config = env.settings();
    const auto target = env.return_target ? env.return_target() : std::nullopt;
    // Each guard sleeps 200 ms and reads the settings again, so the thread polls instead of
    // spinning while it has no destination or is turned off.
    if (!target && config.target_peer_ip.empty()) {
      pause(milliseconds(200));
      continue;
    }
    if (!config.return_audio_enabled) {
      pause(milliseconds(200));
      continue;
    }
    const auto destination = return_audio_destination(target, config.target_peer_ip, env.peer_port);
    if (!destination) {
      pause(milliseconds(200));
      continue;
    }
    auto capture = env.open_capture();
    if (!capture) {
      pause(milliseconds(200));
      continue;
    }
    const CaptureFormat format = (*capture)->format();
    // When the device already delivers wire-rate stereo 16-bit PCM, samples are copied as they are
    // and no conversion is done.
    const bool raw = format == CaptureFormat{kWireRate, 2, 16, SampleType::pcm};
    ChannelConverter converter(format);
    packetizer.clear_pending();
    const auto send = [&](std::span<const std::uint8_t> datagram) {
      (void)socket->send_to(datagram, *destination);
    };
    for (;;) {
      if (!env.settings().return_audio_enabled) {
        // The capture is released before the pause; break goes back to the outer loop, which
        // reopens it once the setting allows.
        capture->reset();
        pause(milliseconds(200));
        break;
      }
      pause(milliseconds(8));
      Status drained = (*capture)->drain([&](const CapturedBuffer& buffer) {
        auto& pending = packetizer.pending();
        // Frames times two channels gives the interleaved sample count; 480 frames add 960
        // samples, which is one packet.
        const std::size_t count = static_cast<std::size_t>(buffer.frames) * 2;
        if (raw && buffer.data != nullptr && !buffer.silent) {
          const std::size_t at = pending.size();
          pending.resize(at + count);
          std::memcpy(pending.data() + at, buffer.data, count * sizeof(std::int16_t));
        } else if (raw) {
          // Silent or data-less buffers still add zeros, so the packet timing keeps going.
          pending.insert(pending.end(), count, 0);
        } else {
          // The gain here is 1 because volume is applied only by the player.
          converter.convert(buffer.data, buffer.frames, buffer.silent, 1.0f, pending);
        }
      });
      if (!drained) {
        capture->reset();
        pause(milliseconds(200));
        break;
      }
      packetizer.flush(now_us, send);
      // Stop is checked after the flush, so samples already packed are sent before the thread
      // returns.
      if (stop->load()) {
        capture->reset();
        pause(milliseconds(200));
        return;
      }
    }
  }
}

void return_audio_player(const ReturnAudioStop& stop, const ReturnAudioEnv& env) {
  auto socket = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), env.player_port});
  if (!socket) return;
  (void)socket->set_receive_timeout(milliseconds(200));
  std::vector<std::uint8_t> buffer(4096);
  std::unique_ptr<AudioPlayback> playback;
  std::string playback_device;
  std::vector<IpAddress> allowed;
  // Starting an hour in the past makes the allowed list load for the first datagram.
  auto allowed_at = Clock::now() - std::chrono::hours(1);

  while (!stop->load()) {
    const AppConfig config = env.settings();
    if (!config.return_audio_enabled) {
      // Closing playback while the feature is off releases the device; the next accepted packet
      // after it is turned back on reopens the device.
      playback.reset();
      pause(milliseconds(120));
      continue;
    }
    auto datagram = socket->receive_from(buffer);
    if (!datagram) continue;
    if (Clock::now() - allowed_at >= std::chrono::seconds(2)) {
      allowed = env.allowed_senders ? env.allowed_senders() : std::vector<IpAddress>{};
      allowed_at = Clock::now();
    }
    if (std::find(allowed.begin(), allowed.end(), datagram->from.ip) == allowed.end()) continue;
    auto samples = return_audio_samples(std::span<const std::uint8_t>(buffer.data(), datagram->size));
    if (!samples) continue;
    apply_return_volume(*samples, config.return_audio_volume);
    // A failed open drops this packet, and the next packet tries again.
    if (!playback || playback_device != config.return_audio_device) {
      playback.reset();
      auto opened = env.open_playback(config.return_audio_device);
      if (!opened) continue;
      playback = std::move(*opened);
      playback_device = config.return_audio_device;
    }
    playback->write(*samples);
  }
}

ReturnAudioStop start_return_audio_threads(PeerRole role) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const ReturnAudioEnv env = program_return_audio_env();
  // A thread that cannot be created is skipped without error, and the stop flag is returned
  // anyway.
  auto spawn = [](auto body) {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
    }
  };
  if (role != PeerRole::receiver) spawn([stop, env] { return_audio_player(stop, env); });
  if (role != PeerRole::sender) spawn([stop, env] { return_audio_sender(stop, env); });
  return stop;
}

bool set_return_audio_enabled(bool on) {
  return update_config([on](AppConfig& config) { config.return_audio_enabled = on; }).return_audio_enabled;
}

bool toggle_return_audio() {
  return update_config([](AppConfig& config) {
           config.return_audio_enabled = !config.return_audio_enabled;
         }).return_audio_enabled;
}

}  // namespace kq
