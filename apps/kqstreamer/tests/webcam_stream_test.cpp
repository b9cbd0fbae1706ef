// The webcam stream from camera to receiver. With a fake network and encoder: the start-up
// failures and their log lines, frame numbering, the frame header, a camera that disappears
// and comes back with another size. With the real encoder and loopback TCP inside a private
// network namespace: the synthetic camera's frames arrive as "KQT1" frames on the webcam port
// and FFmpeg's own decoder shows them at the chosen size with the pattern's colours.
#include "webcam/webcam_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq/net/private_netns_gtest.h"
#include "kq/proto/media.h"
#include "webcam/synthetic_camera.h"

#ifndef _WIN32
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
};

// An encoder that answers every picture with its size as the access unit.
struct FakeEncoder : kq::VideoEncoder {
  kq::EncoderParams p;
  int count = 0;
  explicit FakeEncoder(const kq::EncoderParams& params) : p(params) {}
  const kq::EncoderParams& params() const override { return p; }
  kq::Result<kq::EncodedUnit> encode(const kq::Picture& picture, std::int64_t, bool, bool,
                                     float) override {
    if (!picture.pixels || picture.pixels->size() < std::size_t{picture.width} * picture.height * 4) {
      return kq::Error{"no pixels"};
    }
    kq::EncodedUnit unit;
    unit.bytes = {static_cast<std::uint8_t>(picture.width >> 8), static_cast<std::uint8_t>(picture.width),
                  static_cast<std::uint8_t>(picture.height >> 8), static_cast<std::uint8_t>(picture.height)};
    unit.key_frame = count++ == 0;
    return unit;
  }
};

// A camera of a fixed size that delivers a picture every 35 ms (slower than the stream) and reports its loss after
// `lose_after` pictures (0: never).
struct FakeCamera : kq::CameraSource {
  std::uint32_t w, h;
  int lose_after;
  int delivered = 0;
  FakeCamera(std::uint32_t width, std::uint32_t height, int lose) : w(width), h(height), lose_after(lose) {}
  kq::CameraRead read(kq::CameraPicture& out, const std::function<bool()>& wanted) override {
    if (lose_after > 0 && delivered == lose_after) return {kq::CameraReadStatus::lost, "ENODEV"};
    std::this_thread::sleep_for(35ms);
    if (!wanted()) return {};
    kq::draw_synthetic_pattern(w, h, static_cast<std::uint64_t>(delivered++), out);
    return {kq::CameraReadStatus::picture, {}};
  }
};

// Collects every frame written to any receiver; sets the stop flag after `enough` frames.
struct CollectingLinks : kq::WebcamLinks {
  struct Stream : kq::MediaStream {
    CollectingLinks& owner;
    Bytes pending;
    explicit Stream(CollectingLinks& o) : owner(o) {}
    bool write_all(std::span<const std::uint8_t> bytes) override {
      pending.insert(pending.end(), bytes.begin(), bytes.end());
      if (pending.size() > kq::kTcpVideoHeaderSize) {
        std::lock_guard<std::mutex> hold(owner.lock);
        owner.frames.push_back(std::move(pending));
        pending.clear();
        if (owner.frames.size() >= owner.enough) owner.stop.set();
      }
      return true;
    }
  };
  kq::StopFlag stop;
  std::size_t enough = 0;
  std::mutex lock;
  std::vector<Bytes> frames;
  std::unique_ptr<kq::MediaStream> connect(const kq::IpAddress&) override {
    return std::make_unique<Stream>(*this);
  }
};

kq::AppConfig webcam_config(const char* resolution, std::uint32_t fps, kq::VideoCodec codec) {
  kq::AppConfig config;
  config.webcam_enabled = true;
  config.webcam_resolution = resolution;
  config.webcam_fps = fps;
  config.codec = codec;
  return config;
}

TEST(WebcamStream, StartFailuresEndTheThreadWithTheReason) {
  struct Case {
    const char* camera_error;   // null: the camera opens
    const char* encoder_error;  // null: the encoder is made
    const char* expected_last_line;
  };
  const std::vector<Case> cases = {
      {"No se detectó ninguna webcam conectada", nullptr,
       "[WEBCAM] Detenida: No se detectó ninguna webcam conectada"},
      {"Abrir webcam 'Cam': Acceso denegado. (0x80070005)", nullptr,
       "[WEBCAM] Detenida: Abrir webcam 'Cam': Acceso denegado. (0x80070005)"},
      {nullptr, "No hay codificador por hardware para AV1",
       "[WEBCAM] Detenida: No hay codificador por hardware para AV1"},
      // A name the device reports stays on one log line.
      {"Abrir webcam 'Cam\n2026-01-01 [CONTROL] x': E_FAIL", nullptr,
       "[WEBCAM] Detenida: Abrir webcam 'Cam\\u000A2026-01-01 [CONTROL] x': E_FAIL"},
  };
  for (const Case& c : cases) {
    LogLines log;
    CollectingLinks links;
    kq::WebcamStreamEnv env;
    env.settings = [] { return webcam_config("1280x720", 30, kq::VideoCodec::av1); };
    env.open_camera = [&](const kq::WebcamStreamSettings&) -> kq::Result<kq::OpenedCamera> {
      if (c.camera_error != nullptr) return kq::Error{c.camera_error};
      return kq::OpenedCamera{std::make_unique<FakeCamera>(320, 240, 0), "Cam"};
    };
    env.open_device = [] { return kq::Result<std::shared_ptr<kq::GpuDevice>>(std::shared_ptr<kq::GpuDevice>()); };
    env.create_encoder = [&](const std::shared_ptr<kq::GpuDevice>&, const kq::EncoderParams& p)
        -> kq::Result<std::unique_ptr<kq::VideoEncoder>> {
      if (c.encoder_error != nullptr) return kq::Error{c.encoder_error};
      return std::unique_ptr<kq::VideoEncoder>(std::make_unique<FakeEncoder>(p));
    };
    env.log = [&](const std::string& line) { log.add(line); };
    env.links = &links;
    kq::MediaTargets targets({*kq::SocketAddress::parse("10.0.0.2:47922")});
    kq::run_webcam_stream(kq::StopFlag(), targets, env);  // returns by itself
    const auto lines = log.copy();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.expected_last_line);
    EXPECT_TRUE(links.frames.empty());
  }
}

TEST(WebcamStream, LostCameraIsLoggedAndOpenedAgainWhileFrameNumbersGoOn) {
  LogLines log;
  CollectingLinks links;
  links.enough = 14;
  std::vector<kq::EncoderParams> encoders;
  int opens = 0;
  kq::WebcamStreamEnv env;
  env.settings = [] { return webcam_config("1080x608", 30, kq::VideoCodec::h264); };
  env.open_camera = [&](const kq::WebcamStreamSettings& s) -> kq::Result<kq::OpenedCamera> {
    EXPECT_EQ(s.width, 1080u);
    ++opens;
    if (opens == 2) return kq::Error{"todavía no"};  // the first attempt after the loss fails
    // The first camera is lost after 5 pictures; it comes back with another size.
    if (opens == 1) return kq::OpenedCamera{std::make_unique<FakeCamera>(640, 360, 5), "Cam 1"};
    return kq::OpenedCamera{std::make_unique<FakeCamera>(320, 240, 0), "Cam 2"};
  };
  env.open_device = [] { return kq::Result<std::shared_ptr<kq::GpuDevice>>(std::shared_ptr<kq::GpuDevice>()); };
  env.create_encoder = [&](const std::shared_ptr<kq::GpuDevice>&, const kq::EncoderParams& p)
      -> kq::Result<std::unique_ptr<kq::VideoEncoder>> {
    encoders.push_back(p);
    return std::unique_ptr<kq::VideoEncoder>(std::make_unique<FakeEncoder>(p));
  };
  env.log = [&](const std::string& line) { log.add(line); };
  env.links = &links;
  env.reopen_wait_ms = 20;
  kq::MediaTargets targets({*kq::SocketAddress::parse("10.0.0.2:47922")});
  std::thread worker([&] { kq::run_webcam_stream(links.stop, targets, env); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!links.stop.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  links.stop.set();
  worker.join();

  ASSERT_GE(links.frames.size(), 14u);
  std::uint64_t last_timestamp = 0;
  for (std::size_t i = 0; i < links.frames.size(); ++i) {
    const auto header = kq::decode_tcp_video_frame_header(links.frames[i]);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->magic, kq::kMagicTcpVideo);
    EXPECT_EQ(header->frame_no, i + 1);  // counts on across the camera's loss
    EXPECT_EQ(header->width, 1080);
    EXPECT_EQ(header->height, 608);
    EXPECT_EQ(header->codec, 2);  // H.264 on the wire
    EXPECT_EQ(header->payload_len, 4u);
    EXPECT_GE(header->timestamp_us, last_timestamp);
    last_timestamp = header->timestamp_us;
    // The camera's own size reached the encoder: 640 x 360 first, 320 x 240 after the loss.
    const Bytes payload(links.frames[i].begin() + 28, links.frames[i].end());
    EXPECT_EQ(payload, i < 5 ? (Bytes{2, 128, 1, 104}) : (Bytes{1, 64, 0, 240})) << i;
    EXPECT_EQ(header->flags, (i == 0 || i == 5) ? kq::kFrameKey : 0) << i;
  }
  ASSERT_EQ(encoders.size(), 2u);
  EXPECT_EQ(encoders[1].source_width, 320u);
  EXPECT_EQ(encoders[1].width, 1080u);
  EXPECT_EQ(encoders[1].bitrate_mbps, 6u);
  EXPECT_EQ(encoders[1].fps, 30u);
  EXPECT_FALSE(encoders[1].hdr);

  const auto lines = log.copy();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[WEBCAM] Iniciando 'Cam 1' -> 1080x608 @ 30 fps");
  EXPECT_EQ(lines[1], "[WEBCAM] Cámara perdida: ENODEV; se reintenta cada 0 s");
  EXPECT_EQ(lines[2], "[WEBCAM] Iniciando 'Cam 2' -> 1080x608 @ 30 fps");
  EXPECT_EQ(opens, 3);
}

#ifndef _WIN32

// The frames as a receiver reads them from one TCP connection.
struct ReceivedStream {
  std::vector<kq::TcpVideoFrameHeader> headers;
  std::vector<Bytes> payloads;
};

ReceivedStream receive_frames(kq::TcpListener& listener, std::size_t count) {
  ReceivedStream out;
  auto accepted = listener.accept_for(20s);
  if (!accepted || !accepted->has_value()) {
    ADD_FAILURE() << "no connection on the webcam port";
    return out;
  }
  kq::TcpStream stream = std::move((*accepted)->stream);
  (void)stream.set_receive_timeout(20s);
  while (out.headers.size() < count) {
    Bytes head(kq::kTcpVideoHeaderSize);
    if (!stream.read_exact(head)) break;
    auto header = kq::decode_tcp_video_frame_header(head);
    if (!header || header->payload_len > kq::kMaxVideoFrameBytes) break;
    Bytes payload(header->payload_len);
    if (!stream.read_exact(payload)) break;
    out.headers.push_back(*header);
    out.payloads.push_back(std::move(payload));
  }
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  Bytes luma;  // width x height
};

// FFmpeg's own decoder for the codec, on every payload in order.
std::vector<Decoded> decode_all(AVCodecID codec_id, const std::vector<Bytes>& payloads) {
  std::vector<Decoded> pictures;
  const AVCodec* codec = avcodec_find_decoder(codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) < 0) return pictures;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Decoded d;
      d.width = frame->width;
      d.height = frame->height;
      for (int y = 0; y < frame->height; ++y) {
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        d.luma.insert(d.luma.end(), row, row + frame->width);
      }
      pictures.push_back(std::move(d));
      av_frame_unref(frame);
    }
  };
  for (const Bytes& payload : payloads) {
    av_new_packet(packet, static_cast<int>(payload.size()));
    std::memcpy(packet->data, payload.data(), payload.size());
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return pictures;
}

TEST(WebcamStream, SyntheticCameraArrivesAsKqt1FramesThatFfmpegDecodesAtTheChosenSize) {
  KQ_RUN_IN_PRIVATE_NETNS();
  struct Case {
    const char* resolution;
    std::uint32_t fps;
    kq::VideoCodec codec;
    AVCodecID decoder;
    std::uint32_t camera_w, camera_h, camera_fps;  // what the camera delivers
    int width, height;                             // what the receiver must see
  };
  const std::vector<Case> cases = {
      // A camera smaller and faster than asked: scaled up and paced down.
      {"1280x720", 30, kq::VideoCodec::h264, AV_CODEC_ID_H264, 640, 360, 60, 1280, 720},
      {"1080x608", 60, kq::VideoCodec::hevc, AV_CODEC_ID_HEVC, 1280, 720, 60, 1080, 608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    auto listener = kq::TcpListener::bind(
        kq::SocketAddress{kq::IpAddress::loopback_v4(), kq::kWebcamTcpPort});
    ASSERT_TRUE(listener.ok()) << listener.error_text();
    LogLines log;
    kq::WebcamStreamEnv env;
    env.settings = [&] { return webcam_config(c.resolution, c.fps, c.codec); };
    env.open_camera = [&](const kq::WebcamStreamSettings&) -> kq::Result<kq::OpenedCamera> {
      return kq::OpenedCamera{kq::make_synthetic_camera(c.camera_w, c.camera_h, c.camera_fps),
                              "Patrón"};
    };
    env.log = [&](const std::string& line) { log.add(line); };
    // Receivers are listed on their media port; the webcam goes to their webcam port. The
    // first one refuses connections (nobody listens on 127.0.0.2) and costs the other nothing.
    kq::MediaTargets targets({*kq::SocketAddress::parse("127.0.0.2:47922"),
                              kq::SocketAddress{kq::IpAddress::loopback_v4(), 47922}});
    kq::StopFlag stop;
    std::thread worker([&] { kq::run_webcam_stream(stop, targets, env); });
    const ReceivedStream got = receive_frames(*listener, 12);
    stop.set();
    worker.join();

    ASSERT_EQ(got.headers.size(), 12u) << (log.copy().empty() ? "" : log.copy().back());
    for (std::size_t i = 0; i < got.headers.size(); ++i) {
      EXPECT_EQ(got.headers[i].magic, kq::kMagicTcpVideo);
      EXPECT_EQ(got.headers[i].frame_no, i + 1);
      EXPECT_EQ(got.headers[i].width, c.width);
      EXPECT_EQ(got.headers[i].height, c.height);
      EXPECT_EQ(got.headers[i].codec, static_cast<std::uint8_t>(c.codec) + 1);
      EXPECT_EQ(got.headers[i].flags & ~kq::kFrameKey, 0);
    }
    EXPECT_EQ(got.headers[0].flags, kq::kFrameKey);
    EXPECT_EQ(log.copy().front(), "[WEBCAM] Iniciando 'Patrón' -> " + std::to_string(c.width) + "x" +
                                      std::to_string(c.height) + " @ " + std::to_string(c.fps) + " fps");

    const std::vector<Decoded> pictures = decode_all(c.decoder, got.payloads);
    ASSERT_GE(pictures.size(), 10u);
    for (const Decoded& d : pictures) {
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, c.height);
    }
    // The quadrants' BT.709 limited-range luma: red 63, green 173, blue 32, white 235.
    const Decoded& first = pictures.front();
    auto luma_at = [&](int x, int y) { return static_cast<int>(first.luma[static_cast<std::size_t>(y) * first.width + x]); };
    EXPECT_NEAR(luma_at(c.width / 4, c.height / 4), 63, 12);
    EXPECT_NEAR(luma_at(3 * c.width / 4, c.height / 4), 173, 12);
    EXPECT_NEAR(luma_at(c.width / 4, 3 * c.height / 4), 32, 12);
    EXPECT_NEAR(luma_at(3 * c.width / 4, 3 * c.height / 4), 235, 12);
  }
}

#endif

}  // namespace
