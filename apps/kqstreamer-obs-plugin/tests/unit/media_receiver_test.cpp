#include "receive/media_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_obs_api.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"
#include "kq/proto/obs.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class OneByteDecoder final : public FrameDecoder {
 public:
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> payload, std::uint64_t) override {
    DecodedPicture p;
    p.width = 2;
    p.height = 2;
    p.linesize0 = p.linesize1 = 2;
    p.plane0.assign(4, static_cast<std::uint8_t>(payload.size() & 0xFF));
    p.plane1.assign(2, 128);
    return p;
  }
};

TEST(MediaReceiver, FragmentsAudioAndCommandsOverLoopback) {
  auto& fake = test::use_fake_obs();
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.tasks.clear();
  }
  auto hub = std::make_shared<HubState>();
  obs::Source video{"v", {}, {}, {}}, audio{"a", {}, {}, {}};
  hub->video_sources.insert(1, {"", &video, true});
  hub->audio_sources.insert(2, {"127.0.0.1", &audio, 5});
  hub->selected_peer.set("127.0.0.1");
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> bound{false};
  MediaOptions options;
  options.ports = {0, 0, 0};
  options.factory = [](std::uint8_t, std::uint16_t, std::uint16_t, bool) -> Result<std::unique_ptr<FrameDecoder>> {
    return std::unique_ptr<FrameDecoder>(std::make_unique<OneByteDecoder>());
  };
  options.report = [](const StatusSnapshot&) {};
  options.bound = [&](std::uint16_t p) { port = p; bound = true; };
  ASSERT_TRUE(hub->threads.start([hub, options] { media_thread_with(hub, options); }));
  while (!bound) std::this_thread::sleep_for(5ms);
  ASSERT_NE(port.load(), 0);

  auto sender = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(sender);
  const auto to = *SocketAddress::parse("127.0.0.1:" + std::to_string(port.load()));
  // A 3000-byte frame in three fragments, sent last fragment first.
  VideoFrameInfo info;
  info.frame_no = 1;
  info.width = 1920;
  info.height = 1080;
  info.codec_index = 1;
  info.flags = kFrameKey;
  const std::vector<std::uint8_t> payload(3000, 9);
  auto fragments = fragment_video_frame(info, payload);
  ASSERT_TRUE(fragments);
  ASSERT_EQ(fragments->size(), 3u);
  for (auto it = fragments->rbegin(); it != fragments->rend(); ++it) ASSERT_TRUE(sender->send_to(*it, to));
  std::array<std::int16_t, kAudioSamplesPerPacket> samples{};
  ASSERT_TRUE(sender->send_to(build_audio_packet(kMagicAudio, 5, 1, 0, samples), to));
  ASSERT_TRUE(sender->send_to(obs_remote_cmd_datagram("start_record"), to));

  bool done = false;
  for (int i = 0; i < 300 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(fake.mutex);
    bool picture = false;
    for (std::size_t f = 0; f < video.frames.size(); ++f) {
      picture = picture || (!video.null_frames[f] && video.frames[f].format == obs::VIDEO_FORMAT_NV12 &&
                            video.plane0[f].size() == 4 && video.plane0[f][0] == (3000 & 0xFF));
    }
    done = picture && audio.audio.size() == 1 && fake.tasks.size() == 1;
  }
  hub->shutdown = true;
  hub->threads.join_all();
  EXPECT_TRUE(done);
  EXPECT_EQ(hub->current_peer.get(), "127.0.0.1");
  std::lock_guard<std::mutex> lock(fake.mutex);
  ASSERT_EQ(audio.audio.size(), 1u);
  EXPECT_EQ(audio.audio[0].frames, 480u);
}

}  // namespace
}  // namespace kq
