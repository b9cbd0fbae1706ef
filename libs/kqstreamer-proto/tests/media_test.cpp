#include "kq/proto/media.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "fake_stream.h"

namespace kq {
namespace {

using testing_support::FakeStream;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  return out;
}

TEST(MediaMagic, WireBytesAreTheLettersReversed) {
  auto header = encode_tcp_video_frame_header({});
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "1TQK");
  EXPECT_EQ(kMagicFragment, 0x4B515631u);
  EXPECT_EQ(kMagicAudio, 0x4B514131u);
  EXPECT_EQ(kMagicReturnAudio, 0x4B515231u);
}

TEST(TcpVideoFrame, HeaderGoldenBytes) {
  // Frame 7 at 1,000,000 us, 1920 x 1080, HEVC, key frame, 50,000 payload bytes.
  TcpVideoFrameHeader h;
  h.frame_no = 7;
  h.timestamp_us = 1000000;
  h.width = 1920;
  h.height = 1080;
  h.codec = 1;
  h.flags = kFrameKey;
  h.payload_len = 50000;
  auto encoded = encode_tcp_video_frame_header(h);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()),
            bytes({0x31, 0x54, 0x51, 0x4B, 0x07, 0x00, 0x00, 0x00, 0x40, 0x42, 0x0F, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04, 0x01, 0x01, 0x00, 0x00,
                   0x50, 0xC3, 0x00, 0x00}));
  EXPECT_EQ(decode_tcp_video_frame_header(encoded), h);
  EXPECT_EQ(decode_tcp_video_frame_header(std::span(encoded).first(27)), std::nullopt);
}

TEST(TcpVideoFrame, WriterSendsHeaderThenPayload) {
  std::vector<std::uint8_t> payload = pattern(50000);
  FakeStream stream;
  stream.send_piece = 1000;
  Result<std::uint64_t> written = write_tcp_video_frame(stream, 7, 1000000, 1920, 1080,
                                                        /*codec_index=*/0, kFrameKey, payload);
  ASSERT_TRUE(written.ok()) << written.error_text();
  EXPECT_EQ(*written, 50028u);
  ASSERT_EQ(stream.sent.size(), 50028u);
  auto header = decode_tcp_video_frame_header(
      {reinterpret_cast<const std::uint8_t*>(stream.sent.data()), 28});
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->codec, 1);  // index + 1
  EXPECT_EQ(header->payload_len, 50000u);
  EXPECT_EQ(stream.sent.substr(28), std::string(payload.begin(), payload.end()));

  FakeStream full;
  full.accept_total = 100;
  Result<std::uint64_t> failed = write_tcp_video_frame(full, 1, 0, 2, 2, 2, 0, payload);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "failed to write whole buffer");

  FakeStream broken;
  broken.send_error = "Connection reset by peer (os error 104)";
  failed = write_tcp_video_frame(broken, 1, 0, 2, 2, 2, 0, payload);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "Connection reset by peer (os error 104)");
}

TEST(VideoFragments, HeaderGoldenBytes) {
  VideoFrameInfo frame{0x01020304, 0x1122334455667788ull, 1280, 720, /*av1*/ 2,
                       kFrameHdr | kFramePrivacy};
  std::vector<std::uint8_t> payload = pattern(1351);
  std::vector<std::uint8_t> datagram;
  build_video_fragment(frame, payload, 1, 2, datagram);
  ASSERT_EQ(datagram.size(), 33u);
  EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 32),
            bytes({0x31, 0x56, 0x51, 0x4B, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x02, 0x00,
                   0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x05, 0xD0, 0x02,
                   0x03, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(datagram[32], payload[1350]);
  auto header = decode_video_fragment_header(datagram);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->timestamp_us, 0x1122334455667788ull);
  EXPECT_EQ(header->chunk_len, 1);
}

TEST(VideoFragments, SplitsAndReassembles) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {1350, {1350}},
      {2700, {1350, 1350}},
      {2701, {1350, 1350, 1}},
      {50000, {}},
  };
  VideoFrameInfo frame{99, 123456789, 1920, 1080, 1, kFrameKey};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> payload = pattern(c.length);
    auto datagrams = fragment_video_frame(frame, payload);
    ASSERT_TRUE(datagrams.ok());
    std::size_t expected_count = c.length == 0 ? 1 : (c.length + 1349) / 1350;
    ASSERT_EQ(datagrams->size(), expected_count);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < datagrams->size(); ++i) {
      const std::vector<std::uint8_t>& d = (*datagrams)[i];
      auto h = decode_video_fragment_header(d);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->magic, kMagicFragment);
      EXPECT_EQ(h->frame_no, 99u);
      EXPECT_EQ(h->index, i);
      EXPECT_EQ(h->count, expected_count);
      EXPECT_EQ(h->timestamp_us, 123456789u);
      EXPECT_EQ(h->codec, 2);
      EXPECT_EQ(h->flags, kFrameKey);
      EXPECT_EQ(h->reserved, 0u);
      EXPECT_EQ(d.size(), 32u + h->chunk_len);
      if (!c.chunks.empty()) {
        EXPECT_EQ(h->chunk_len, c.chunks[i]);
      }
      joined.insert(joined.end(), d.begin() + 32, d.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(VideoFragments, FramesAbove16MiBAreRefusedNotCutShort) {
  EXPECT_EQ(*video_fragment_count(kMaxVideoFrameBytes), 12428);
  EXPECT_FALSE(video_fragment_count(kMaxVideoFrameBytes + 1).ok());
  EXPECT_FALSE(video_fragment_count(65535u * 1350u + 1u).ok());  // beyond the 16-bit count
  std::vector<std::uint8_t> big(kMaxVideoFrameBytes + 1, 0x5A);
  auto refused = fragment_video_frame({}, big);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("16777217"), std::string::npos) << refused.error_text();
  big.pop_back();
  auto accepted = fragment_video_frame({}, big);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->size(), 12428u);
  EXPECT_EQ(accepted->back().size(), 32u + (kMaxVideoFrameBytes - 12427u * 1350u));
}

TEST(AudioPackets, ReturnAudioGoldenBytes) {
  std::array<std::int16_t, kAudioSamplesPerPacket> samples{};
  samples[0] = -2;
  samples[1] = 32767;
  samples[959] = 0x1234;
  std::vector<std::uint8_t> packet =
      build_audio_packet(kMagicReturnAudio, kReturnAudioChannel, 1, 0x0102030405060708ull, samples);
  ASSERT_EQ(packet.size(), 1944u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 28),
            bytes({0x31, 0x52, 0x51, 0x4B, 0x63, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
                   0x80, 0xBB, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                   0xFE, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(packet[1942], 0x34);
  EXPECT_EQ(packet[1943], 0x12);
  auto decoded = decode_audio_packet(packet);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->magic, kMagicReturnAudio);
  EXPECT_EQ(decoded->channel, 99);
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_EQ(decoded->sequence, 1u);
  EXPECT_EQ(decoded->sample_rate, 48000u);
  EXPECT_EQ(decoded->samples, samples);
}

TEST(AudioPackets, ChannelPacketsAreAlways1944Bytes) {
  std::array<std::int16_t, kAudioSamplesPerPacket> samples;
  std::iota(samples.begin(), samples.end(), std::int16_t{-480});
  std::vector<std::uint8_t> packet =
      build_audio_packet(kMagicAudio, 65535, 0xFFFFFFFFu, 0, samples);
  ASSERT_EQ(packet.size(), kAudioPacketSize);
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + 4), "1AQK");
  EXPECT_EQ(packet[24], 0x20);  // -480 = 0xFE20, little-endian from offset 24
  EXPECT_EQ(packet[25], 0xFE);
  EXPECT_EQ(decode_audio_packet(packet)->samples, samples);
  EXPECT_EQ(decode_audio_packet(std::span(packet).first(1943)), std::nullopt);
  packet.push_back(0);
  EXPECT_EQ(decode_audio_packet(packet), std::nullopt);
}

}  // namespace
}  // namespace kq
