// A receiver of the sender's main video across a slow link, for bench/slow_link: it takes the
// "KQT1" frames on TCP port 47924 and the "KQV1" fragments on UDP port 47922 (where the sender
// falls back when its TCP writes stall), decodes with libavcodec as the plug-in does (slice
// threads, low-delay flag; dav1d for AV1) and treats a hole in the frame numbers as the plug-in
// does: nothing is decoded after it until a key frame arrives, since the frames after a hole
// predict from a picture the decoder never had.
//
// After the first frame it waits the warm-up, then counts for the measured span: frames that
// arrived, key frames among them, holes, frames left undecoded after a hole, pictures the
// decoder gave and how many of them a 60 Hz output would show, the time between the capture
// instants of consecutive pictures (how far the shown picture jumps at each new one) and
// payload bytes. It prints one line of figures and ends.
//
// Usage: slow_link_receiver <h264|hevc|av1> <warm-up seconds> <measured seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/video_enc_params.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq/proto/media.h"
#include "support/video_receiving.h"

namespace {

using Ns = std::uint64_t;

Ns monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1'000'000'000u + static_cast<Ns>(ts.tv_nsec);
}

struct Figures {
  std::uint64_t frames = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t holes = 0;
  std::uint64_t pictures = 0;
  std::uint64_t bytes = 0;
  std::uint64_t udp_frames = 0;
  std::uint64_t undecodable = 0;  // frames after a hole, before the next key frame
  std::uint64_t refused = 0;      // frames the decoder refused
  std::uint64_t shown_at_60hz = 0;  // pictures a 60 Hz output would show
  // Mean quantiser of the pictures whose decoder gives it (H.264): the coarser, the worse
  // each picture looks.
  double qp_sum = 0;
  std::uint64_t qp_pictures = 0;
  // Time between the capture of one decoded picture and the next: how far the shown picture
  // jumps at each new one.
  std::vector<std::uint64_t> gaps_us;
};

// Whole frames in the order they complete, from either path, into one decoder.
class Stream {
 public:
  Stream(std::string codec, Ns warm_up, Ns span) : codec_(std::move(codec)), warm_up_(warm_up), span_(span) {}
  ~Stream() {
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  bool open() {
    ctx_ = kq::bench::open_low_delay_decoder(codec_, true);
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    return ctx_ != nullptr && packet_ != nullptr && picture_ != nullptr;
  }

  void frame(std::uint32_t frame_no, std::uint64_t captured_us, std::uint8_t flags,
             std::vector<std::uint8_t>& payload, bool udp) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Ns now = monotonic_ns();
    if (first_ == 0) first_ = now;
    const bool counted = now >= first_ + warm_up_ && now < first_ + warm_up_ + span_;
    const bool key = (flags & kq::kFrameKey) != 0;
    const bool hole = has_last_ && frame_no != last_ + 1;
    has_last_ = true;
    last_ = frame_no;
    if (hole) awaiting_key_ = true;
    if (counted) {
      ++figures_.frames;
      figures_.key_frames += key ? 1 : 0;
      figures_.holes += hole ? 1 : 0;
      figures_.bytes += payload.size();
      figures_.udp_frames += udp ? 1 : 0;
    }
    if (awaiting_key_ && !key) {
      if (counted) ++figures_.undecodable;
      return;
    }
    awaiting_key_ = false;
    const std::size_t size = payload.size();
    payload.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = payload.data();
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(ctx_, packet_) < 0) {
      if (counted) ++figures_.refused;
      awaiting_key_ = true;
      return;
    }
    while (avcodec_receive_frame(ctx_, picture_) == 0) {
      if (counted) {
        ++figures_.pictures;
        // A 60 Hz output (OBS's canvas) shows one new picture per refresh at the most: pictures
        // that arrive within one refresh of each other show as one.
        const Ns slot = now / 16'666'667;
        if (slot != last_slot_) ++figures_.shown_at_60hz;
        last_slot_ = slot;
        add_qp(picture_, figures_);
        if (has_picture_ && captured_us > last_picture_us_) {
          figures_.gaps_us.push_back(captured_us - last_picture_us_);
        }
      }
      has_picture_ = true;
      last_picture_us_ = captured_us;
      av_frame_unref(picture_);
    }
  }

  // The picture's mean quantiser over its blocks, when the decoder gave them.
  static void add_qp(const AVFrame* picture, Figures& figures) {
    const AVFrameSideData* side = av_frame_get_side_data(picture, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
    if (side == nullptr) return;
    auto* params = reinterpret_cast<AVVideoEncParams*>(side->data);
    if (params->nb_blocks == 0) return;
    double sum = 0;
    for (unsigned i = 0; i < params->nb_blocks; ++i) sum += params->qp + av_video_enc_params_block(params, i)->delta_qp;
    figures.qp_sum += sum / params->nb_blocks;
    ++figures.qp_pictures;
  }

  bool over() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ != 0 && monotonic_ns() >= first_ + warm_up_ + span_;
  }
  Figures figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
  }

 private:
  std::string codec_;
  Ns warm_up_;
  Ns span_;
  std::mutex mutex_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  Ns first_ = 0;
  bool has_last_ = false;
  std::uint32_t last_ = 0;
  bool has_picture_ = false;
  std::uint64_t last_picture_us_ = 0;  // when the last picture decoded was captured
  Ns last_slot_ = 0;                   // the 60 Hz refresh in which the last picture arrived
  bool awaiting_key_ = true;
  Figures figures_;
};

int bound_socket(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using kq::bench::read_exact;

void serve_tcp(int listener, Stream& stream, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::vector<std::uint8_t> payload;
    while (!stop) {
      std::uint8_t head[kq::kTcpVideoHeaderSize];
      if (!read_exact(fd, head, sizeof head, stop)) break;
      const auto header = kq::decode_tcp_video_frame_header(head);
      if (!header || header->magic != kq::kMagicTcpVideo || header->payload_len > kq::kMaxVideoFrameBytes) break;
      payload.resize(header->payload_len);
      if (!read_exact(fd, payload.data(), header->payload_len, stop)) break;
      stream.frame(header->frame_no, header->timestamp_us, header->flags, payload, false);
    }
    close(fd);
  }
}

// Fragments gathered per frame; a frame is whole once every fragment arrived. Frames older than
// one that completed are given up.
void serve_udp(int fd, Stream& stream, const std::atomic<bool>& stop) {
  struct Partial {
    std::uint16_t count = 0;
    std::uint16_t got = 0;
    std::uint8_t flags = 0;
    std::uint64_t captured_us = 0;
    std::vector<std::vector<std::uint8_t>> chunks;
  };
  std::map<std::uint32_t, Partial> partial;
  std::vector<std::uint8_t> datagram(65536);
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t got = recv(fd, datagram.data(), datagram.size(), 0);
    if (got < static_cast<ssize_t>(kq::kFragmentHeaderSize)) continue;
    const auto header = kq::decode_video_fragment_header({datagram.data(), static_cast<std::size_t>(got)});
    if (!header || header->magic != kq::kMagicFragment || header->count == 0 || header->index >= header->count ||
        header->chunk_len != static_cast<std::size_t>(got) - kq::kFragmentHeaderSize) {
      continue;
    }
    Partial& entry = partial[header->frame_no];
    if (entry.count == 0) {
      entry.count = header->count;
      entry.flags = header->flags;
      entry.captured_us = header->timestamp_us;
      entry.chunks.resize(header->count);
    }
    if (entry.count != header->count || !entry.chunks[header->index].empty()) continue;
    entry.chunks[header->index].assign(datagram.begin() + kq::kFragmentHeaderSize, datagram.begin() + got);
    if (++entry.got < entry.count) continue;
    std::vector<std::uint8_t> payload;
    for (const auto& chunk : entry.chunks) payload.insert(payload.end(), chunk.begin(), chunk.end());
    const std::uint8_t flags = entry.flags;
    const std::uint64_t captured_us = entry.captured_us;
    partial.erase(partial.begin(), partial.upper_bound(header->frame_no));
    stream.frame(header->frame_no, captured_us, flags, payload, true);
    while (partial.size() > 64) partial.erase(partial.begin());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <h264|hevc|av1> <warm-up seconds> <measured seconds>\n", argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  const double warm_up = std::atof(argv[2]);
  const double span = std::atof(argv[3]);
  Stream stream(argv[1], static_cast<Ns>(warm_up * 1e9), static_cast<Ns>(span * 1e9));
  if (!stream.open()) {
    std::fprintf(stderr, "no decoder for %s\n", argv[1]);
    return 1;
  }
  const int listener = bound_socket(SOCK_STREAM, 47924);
  const int udp = bound_socket(SOCK_DGRAM, 47922);
  if (listener < 0 || udp < 0 || listen(listener, 4) != 0) {
    std::fprintf(stderr, "cannot listen on 47924/tcp and 47922/udp\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread tcp([&] { serve_tcp(listener, stream, stop); });
  std::thread fragments([&] { serve_udp(udp, stream, stop); });
  while (!stream.over()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  tcp.join();
  fragments.join();
  Figures f = stream.figures();
  std::sort(f.gaps_us.begin(), f.gaps_us.end());
  const auto gap_ms = [&f](double share) {
    if (f.gaps_us.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(f.gaps_us.size() - 1) + 0.5);
    return static_cast<double>(f.gaps_us[at]) / 1000.0;
  };
  char qp_text[16] = "-";
  if (f.qp_pictures > 0) std::snprintf(qp_text, sizeof qp_text, "%.1f", f.qp_sum / static_cast<double>(f.qp_pictures));
  const std::string qp = qp_text;
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  std::printf("frames %llu, key %llu (%.1f %%), holes %llu, undecodable %llu, refused %llu, over UDP %llu; "
              "pictures %.2f/s (%.2f/s at 60 Hz), capture gap p50 %.0f / p95 %.0f / max %.0f ms; mean QP %s; received %.2f Mbit/s\n",
              count(f.frames), count(f.key_frames),
              f.frames ? 100.0 * static_cast<double>(f.key_frames) / static_cast<double>(f.frames) : 0.0,
              count(f.holes), count(f.undecodable), count(f.refused), count(f.udp_frames),
              static_cast<double>(f.pictures) / span, static_cast<double>(f.shown_at_60hz) / span, gap_ms(0.5), gap_ms(0.95), gap_ms(1.0), qp.c_str(),
              static_cast<double>(f.bytes) * 8 / span / 1e6);
  return 0;
}
