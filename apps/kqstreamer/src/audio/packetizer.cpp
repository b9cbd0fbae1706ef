/*
 * Sends as many whole packets as pending_ holds, reading each from the consumed_ offset so the
 * vector is not shifted once per packet. The buffer is compacted only when the consumed prefix is
 * at least as long as what is left.
 */
#include "audio/packetizer.h"

#include "kq/proto/media.h"

namespace kq {

void AudioPacketizer::clear_pending() {
  pending_.clear();
  consumed_ = 0;
}

std::size_t AudioPacketizer::flush(const std::function<std::uint64_t()>& now_us,
                                   const std::function<void(std::span<const std::uint8_t>)>& send) {
  std::size_t built = 0;
  while (pending_.size() - consumed_ >= kAudioSamplesPerPacket) {
    // The sequence is incremented before use, so the first packet carries 1, and it wraps to 0
    // after the uint32 maximum.
    ++sequence_;
    std::span<const std::int16_t, kAudioSamplesPerPacket> samples(pending_.data() + consumed_,
                                                                  kAudioSamplesPerPacket);
    const auto datagram = build_audio_packet(magic_, channel_, sequence_, now_us(), samples);
    consumed_ += kAudioSamplesPerPacket;
    ++built;
    send(datagram);
  }
  // Move what is left to the front once the consumed part outweighs it.
  if (consumed_ > 0 && consumed_ >= pending_.size() - consumed_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  return built;
}

}  // namespace kq
