#include "kq/proto/media.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kq {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, kTcpVideoHeaderSize> encode_tcp_video_frame_header(
    const TcpVideoFrameHeader& h) {
  std::array<std::uint8_t, kTcpVideoHeaderSize> out{};
  put32(&out[0], h.magic);
  put32(&out[4], h.frame_no);
  put64(&out[8], h.timestamp_us);
  put16(&out[16], h.width);
  put16(&out[18], h.height);
  out[20] = h.codec;
  out[21] = h.flags;
  put16(&out[22], h.reserved);
  put32(&out[24], h.payload_len);
  return out;
}

std::optional<TcpVideoFrameHeader> decode_tcp_video_frame_header(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTcpVideoHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  TcpVideoFrameHeader h;
  h.magic = get32(p);
  h.frame_no = get32(p + 4);
  h.timestamp_us = get64(p + 8);
  h.width = get16(p + 16);
  h.height = get16(p + 18);
  h.codec = p[20];
  h.flags = p[21];
  h.reserved = get16(p + 22);
  h.payload_len = get32(p + 24);
  return h;
}

std::array<std::uint8_t, kFragmentHeaderSize> encode_video_fragment_header(
    const VideoFragmentHeader& h) {
  std::array<std::uint8_t, kFragmentHeaderSize> out{};
  put32(&out[0], h.magic);
  put32(&out[4], h.frame_no);
  put16(&out[8], h.index);
  put16(&out[10], h.count);
  put64(&out[12], h.timestamp_us);
  put16(&out[20], h.width);
  put16(&out[22], h.height);
  out[24] = h.codec;
  out[25] = h.flags;
  put16(&out[26], h.chunk_len);
  put32(&out[28], h.reserved);
  return out;
}

std::optional<VideoFragmentHeader> decode_video_fragment_header(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFragmentHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  VideoFragmentHeader h;
  h.magic = get32(p);
  h.frame_no = get32(p + 4);
  h.index = get16(p + 8);
  h.count = get16(p + 10);
  h.timestamp_us = get64(p + 12);
  h.width = get16(p + 20);
  h.height = get16(p + 22);
  h.codec = p[24];
  h.flags = p[25];
  h.chunk_len = get16(p + 26);
  h.reserved = get32(p + 28);
  return h;
}

Result<std::uint16_t> video_fragment_count(std::size_t payload_len) {
  if (payload_len > kMaxVideoFrameBytes) {
    return make_error("frame de video demasiado grande",
                      std::to_string(payload_len) + " bytes, máximo " +
                          std::to_string(kMaxVideoFrameBytes));
  }
  if (payload_len == 0) return std::uint16_t{1};
  // 16 MiB needs 12,428 fragments, well inside the 16-bit count.
  return static_cast<std::uint16_t>((payload_len + kFragmentChunkMax - 1) / kFragmentChunkMax);
}

void build_video_fragment(const VideoFrameInfo& frame, std::span<const std::uint8_t> payload,
                          std::uint16_t index, std::uint16_t count,
                          std::vector<std::uint8_t>& out) {
  std::size_t begin = std::min(std::size_t{index} * kFragmentChunkMax, payload.size());
  std::size_t end = std::min(begin + kFragmentChunkMax, payload.size());
  VideoFragmentHeader h;
  h.frame_no = frame.frame_no;
  h.index = index;
  h.count = count;
  h.timestamp_us = frame.timestamp_us;
  h.width = frame.width;
  h.height = frame.height;
  h.codec = static_cast<std::uint8_t>(frame.codec_index + 1);
  h.flags = frame.flags;
  h.chunk_len = static_cast<std::uint16_t>(end - begin);
  auto header = encode_video_fragment_header(h);
  out.resize(kFragmentHeaderSize + (end - begin));
  std::memcpy(out.data(), header.data(), header.size());
  if (end > begin) std::memcpy(out.data() + kFragmentHeaderSize, payload.data() + begin, end - begin);
}

Result<std::vector<std::vector<std::uint8_t>>> fragment_video_frame(
    const VideoFrameInfo& frame, std::span<const std::uint8_t> payload) {
  Result<std::uint16_t> count = video_fragment_count(payload.size());
  if (!count) return count.error();
  std::vector<std::vector<std::uint8_t>> datagrams(*count);
  for (std::uint16_t i = 0; i < *count; ++i) build_video_fragment(frame, payload, i, *count, datagrams[i]);
  return datagrams;
}

Result<std::uint64_t> write_tcp_video_frame(ByteStream& stream, std::uint32_t frame_no,
                                            std::uint64_t timestamp_us, std::uint16_t width,
                                            std::uint16_t height, std::uint8_t codec_index,
                                            std::uint8_t flags,
                                            std::span<const std::uint8_t> payload) {
  if (payload.size() > UINT32_MAX) {
    return make_error("frame de video demasiado grande", std::to_string(payload.size()) + " bytes");
  }
  TcpVideoFrameHeader h;
  h.frame_no = frame_no;
  h.timestamp_us = timestamp_us;
  h.width = width;
  h.height = height;
  h.codec = static_cast<std::uint8_t>(codec_index + 1);
  h.flags = flags;
  h.payload_len = static_cast<std::uint32_t>(payload.size());
  auto header = encode_tcp_video_frame_header(h);
  Status sent = stream.send_all(header);
  if (!sent) return sent.error();
  sent = stream.send_all(payload);
  if (!sent) return sent.error();
  return std::uint64_t{payload.size()} + kTcpVideoHeaderSize;
}

std::vector<std::uint8_t> build_audio_packet(
    std::uint32_t magic, std::uint16_t channel, std::uint32_t sequence,
    std::uint64_t timestamp_us, std::span<const std::int16_t, kAudioSamplesPerPacket> samples) {
  std::vector<std::uint8_t> out(kAudioPacketSize, 0);
  put32(&out[0], magic);
  put16(&out[4], channel);
  out[6] = 2;
  out[7] = 0;
  put32(&out[8], sequence);
  put32(&out[12], kAudioSampleRate);
  put64(&out[16], timestamp_us);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    put16(&out[kAudioHeaderSize + 2 * i], static_cast<std::uint16_t>(samples[i]));
  }
  return out;
}

std::optional<AudioPacket> decode_audio_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kAudioPacketSize) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  AudioPacket packet;
  packet.magic = get32(p);
  packet.channel = get16(p + 4);
  packet.channels = p[6];
  packet.reserved = p[7];
  packet.sequence = get32(p + 8);
  packet.sample_rate = get32(p + 12);
  packet.timestamp_us = get64(p + 16);
  for (std::size_t i = 0; i < kAudioSamplesPerPacket; ++i) {
    packet.samples[i] = static_cast<std::int16_t>(get16(p + kAudioHeaderSize + 2 * i));
  }
  return packet;
}

}  // namespace kq
