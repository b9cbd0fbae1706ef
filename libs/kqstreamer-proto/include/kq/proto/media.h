// The binary media packets. Every multi-byte field is little-endian; reserved fields are 0.
//
//   "KQT1" TcpVideoFrameHeader, 28 bytes, then payload_len bytes of one encoded frame (TCP).
//   "KQV1" VideoFragmentHeader, 32 bytes, then chunk_len (0..1350) bytes of a frame (UDP).
//   "KQA1" / "KQR1" AudioPacket, 1944 bytes: 24-byte header + 960 interleaved stereo i16
//          samples (10 ms at 48 kHz); "KQA1" for an audio channel, "KQR1" for return audio.
//
// The codec byte of the video headers is the VideoCodec index plus one (1 HEVC, 2 H.264,
// 3 AV1); the flags byte holds kFrameKey, kFrameHdr and kFramePrivacy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kq/proto/byte_stream.h"
#include "kq/result.h"

namespace kq {

// Magic values: read as four letters from the most significant byte down; on the wire the
// bytes go in reverse letter order ("KQT1" is sent as 31 54 51 4B).
inline constexpr std::uint32_t kMagicTcpVideo = 0x4B515431;  // "KQT1"
inline constexpr std::uint32_t kMagicFragment = 0x4B515631;  // "KQV1"
inline constexpr std::uint32_t kMagicAudio = 0x4B514131;     // "KQA1"
inline constexpr std::uint32_t kMagicReturnAudio = 0x4B515231;  // "KQR1"

inline constexpr std::uint8_t kFrameKey = 1;
inline constexpr std::uint8_t kFrameHdr = 2;
inline constexpr std::uint8_t kFramePrivacy = 4;

inline constexpr std::size_t kTcpVideoHeaderSize = 28;
inline constexpr std::size_t kFragmentHeaderSize = 32;
inline constexpr std::size_t kFragmentChunkMax = 1350;
// Largest encoded frame a receiver takes (16 MiB); larger frames are refused when cut into
// fragments.
inline constexpr std::size_t kMaxVideoFrameBytes = 16777216;

inline constexpr std::size_t kAudioPacketSize = 1944;
inline constexpr std::size_t kAudioHeaderSize = 24;
inline constexpr std::size_t kAudioSamplesPerPacket = 960;  // 480 stereo frames
inline constexpr std::uint16_t kReturnAudioChannel = 99;
inline constexpr std::uint32_t kAudioSampleRate = 48000;

struct TcpVideoFrameHeader {
  std::uint32_t magic = kMagicTcpVideo;
  std::uint32_t frame_no = 0;
  std::uint64_t timestamp_us = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;  // VideoCodec index + 1
  std::uint8_t flags = 0;
  std::uint16_t reserved = 0;
  std::uint32_t payload_len = 0;

  bool operator==(const TcpVideoFrameHeader&) const = default;
};

struct VideoFragmentHeader {
  std::uint32_t magic = kMagicFragment;
  std::uint32_t frame_no = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint64_t timestamp_us = 0;  // at offset 12, not aligned
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec = 0;  // VideoCodec index + 1
  std::uint8_t flags = 0;
  std::uint16_t chunk_len = 0;
  std::uint32_t reserved = 0;

  bool operator==(const VideoFragmentHeader&) const = default;
};

std::array<std::uint8_t, kTcpVideoHeaderSize> encode_tcp_video_frame_header(
    const TcpVideoFrameHeader& header);
// The fields of the first 28 bytes, or nothing when fewer arrive. Nothing is checked: the
// caller looks at magic, codec and payload_len.
std::optional<TcpVideoFrameHeader> decode_tcp_video_frame_header(
    std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kFragmentHeaderSize> encode_video_fragment_header(
    const VideoFragmentHeader& header);
// The fields of the first 32 bytes, or nothing when fewer arrive; nothing is checked.
std::optional<VideoFragmentHeader> decode_video_fragment_header(
    std::span<const std::uint8_t> bytes);

// What every fragment of one frame repeats.
struct VideoFrameInfo {
  std::uint32_t frame_no = 0;
  std::uint64_t timestamp_us = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t codec_index = 0;  // VideoCodec index 0..2; the headers carry it plus one
  std::uint8_t flags = 0;
};

// Number of fragments for a payload: ceil(L / 1350), 1 for an empty payload. A payload above
// kMaxVideoFrameBytes is refused rather than cut short.
Result<std::uint16_t> video_fragment_count(std::size_t payload_len);

// Datagram `index` of `count` (header followed by its chunk) into `out`, replacing its content.
void build_video_fragment(const VideoFrameInfo& frame, std::span<const std::uint8_t> payload,
                          std::uint16_t index, std::uint16_t count,
                          std::vector<std::uint8_t>& out);

// All datagrams of one frame, in order.
Result<std::vector<std::vector<std::uint8_t>>> fragment_video_frame(
    const VideoFrameInfo& frame, std::span<const std::uint8_t> payload);

// Writes the 28-byte header (payload_len = payload size) and then the whole payload. Returns
// the bytes written (payload + 28) or the first error; part of the frame may have gone out.
// A payload that the 32-bit length cannot describe is refused before anything is sent.
Result<std::uint64_t> write_tcp_video_frame(ByteStream& stream, std::uint32_t frame_no,
                                            std::uint64_t timestamp_us, std::uint16_t width,
                                            std::uint16_t height, std::uint8_t codec_index,
                                            std::uint8_t flags,
                                            std::span<const std::uint8_t> payload);

struct AudioPacket {
  std::uint32_t magic = kMagicAudio;
  std::uint16_t channel = 0;
  std::uint8_t channels = 2;
  std::uint8_t reserved = 0;
  std::uint32_t sequence = 0;  // 1 for a stream's first packet, wrapping after 2^32 - 1
  std::uint32_t sample_rate = kAudioSampleRate;
  std::uint64_t timestamp_us = 0;
  std::array<std::int16_t, kAudioSamplesPerPacket> samples{};  // L, R, L, R, ...

  bool operator==(const AudioPacket&) const = default;
};

// The 1944-byte datagram: header with channels 2, reserved 0, sample_rate 48000, then samples.
std::vector<std::uint8_t> build_audio_packet(
    std::uint32_t magic, std::uint16_t channel, std::uint32_t sequence,
    std::uint64_t timestamp_us, std::span<const std::int16_t, kAudioSamplesPerPacket> samples);

// The fields of a 1944-byte datagram, or nothing for any other length. Magic and the other
// header values are not checked.
std::optional<AudioPacket> decode_audio_packet(std::span<const std::uint8_t> datagram);

}  // namespace kq
