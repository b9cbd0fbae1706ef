// The road from the screen to the decoded picture, measured end to end.
//
// A full-screen X window changes its colour at known instants (CLOCK_MONOTONIC taken right after
// the X server has answered a round trip, so the change is on the screen), while the top third
// of the screen shows a textured picture that scrolls every 16 ms (content the encoder must work
// for, like a game's) and a small square moves below it. The running KQStreamer captures, encodes and sends to
// 127.0.0.1; the picture is sampled at its centre
//   1. by this program's own low-delay receiver (TCP "KQT1" frames on 47924, decoded with
//      libavcodec: slice threads, low-delay flag), and
//   2. by OBS's raw output callback in latency_obs_host (Debian's libobs with the plug-in's
//      video source as output),
// and the changes are matched in order with the sampled pictures that first show their colours
// (road_figures.h). Between the two it measures the sender's frame rate and processor time with
// moving content and with a still screen. In OBS's output it also counts the new pictures a
// second and how long a picture stayed while the content moved (a held picture).
//
// Usage (run.sh starts Xvfb and the application in a private network namespace):
//   latency_bench <application pid> <latency_obs_host path> <plug-in path> [changes] [codec]
//                 [OBS seconds]
// OBS seconds: the least time the content moves for the OBS row (default: the changes' time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kq/proto/media.h"
#include "road_figures.h"
#include "support/video_receiving.h"

namespace {

using kq::latency::Change;
using kq::latency::Ns;
using kq::latency::Sample;

Ns monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1'000'000'000u + static_cast<Ns>(ts.tv_nsec);
}

void sleep_until_ns(Ns when) {
  timespec ts{static_cast<time_t>(when / 1'000'000'000u), static_cast<long>(when % 1'000'000'000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Grey levels of the changes, far apart in luma (BT.709 limited range: 16 + 219 x level / 255).
constexpr int kGreys[] = {30, 75, 120, 165, 210};
constexpr int kGreyCount = sizeof kGreys / sizeof kGreys[0];
int luma_of(int grey) { return 16 + (219 * grey + 127) / 255; }

// ---- the screen ---------------------------------------------------------------------------

class Painter {
 public:
  bool open() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window_);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    sync();
    return true;
  }
  ~Painter() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // Fills the screen with a grey; answers the instant the server has done it.
  Ns fill(int grey) {
    grey_ = grey;
    colour(static_cast<std::uint32_t>(grey) * 0x010101u);
    const xcb_rectangle_t all{0, 0, width_, height_};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
    draw_square();
    const Ns at = sync();
    note_drawing(at);
    return at;
  }
  int grey() const { return grey_; }

  // The longest time the screen itself stood still between two drawings since the last call
  // (a busy machine can delay this program's steps; a picture held that long is not the road's).
  // The first drawing after a call starts the watch afresh.
  Ns take_longest_pause() {
    const Ns longest = longest_pause_;
    longest_pause_ = 0;
    last_drawing_ = 0;
    return longest;
  }

  // One step of the moving content: the noise scrolls and the square moves.
  void step() {
    ++step_;
    const int dx = (step_ * 7) % (kNoiseWidth - width_);
    const int dy = (step_ * 3) % (kNoiseHeight - kStripRows);
    for (int y = 0; y < kStripRows; y += kRowsPerRequest) {
      const int rows = std::min(kRowsPerRequest, kStripRows - y);
      std::vector<std::uint8_t> chunk(static_cast<std::size_t>(width_) * rows * 4);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(chunk.data() + static_cast<std::size_t>(r) * width_ * 4,
                    noise_.data() + (static_cast<std::size_t>(dy + y + r) * kNoiseWidth + dx) * 4,
                    static_cast<std::size_t>(width_) * 4);
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, width_,
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 24,
                    static_cast<std::uint32_t>(chunk.size()), chunk.data());
    }
    colour(static_cast<std::uint32_t>(grey_) * 0x010101u);
    const xcb_rectangle_t old{static_cast<std::int16_t>(square_x_), 400, 120, 120};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &old);
    square_x_ = (square_x_ + 8) % 600;
    draw_square();
    xcb_flush(connection_);
    note_drawing(monotonic_ns());
  }

 private:
  void colour(std::uint32_t pixel) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &pixel);
  }
  void draw_square() {
    colour(grey_ > 128 ? 0x000000u : 0xFFFFFFu);
    const xcb_rectangle_t square{static_cast<std::int16_t>(square_x_), 400, 120, 120};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &square);
  }
  void note_drawing(Ns at) {
    if (last_drawing_ != 0 && at > last_drawing_) longest_pause_ = std::max(longest_pause_, at - last_drawing_);
    last_drawing_ = at;
  }
  Ns sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return monotonic_ns();
  }

  static constexpr int kNoiseWidth = 2048;
  static constexpr int kNoiseHeight = 400;
  static constexpr int kStripRows = 360;
  static constexpr int kRowsPerRequest = 32;  // each request below the core protocol's size limit
  // Smooth colour blobs (random colours on a 32-pixel grid, blended between grid points) with a
  // little fine grain: textured like a game scene, not incompressible like pure noise.
  std::vector<std::uint8_t> noise_ = [] {
    constexpr int kGrid = 32;
    constexpr int gw = kNoiseWidth / kGrid + 2, gh = kNoiseHeight / kGrid + 2;
    std::mt19937 random(7);
    std::vector<std::uint8_t> grid(static_cast<std::size_t>(gw) * gh * 3);
    for (std::uint8_t& b : grid) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kNoiseWidth) * kNoiseHeight * 4);
    for (int y = 0; y < kNoiseHeight; ++y) {
      for (int x = 0; x < kNoiseWidth; ++x) {
        const int gx = x / kGrid, gy = y / kGrid;
        const float fx = static_cast<float>(x % kGrid) / kGrid, fy = static_cast<float>(y % kGrid) / kGrid;
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int i, int j) { return static_cast<float>(grid[(static_cast<std::size_t>(j) * gw + i) * 3 + c]); };
          const float v = (at(gx, gy) * (1 - fx) + at(gx + 1, gy) * fx) * (1 - fy) +
                          (at(gx, gy + 1) * (1 - fx) + at(gx + 1, gy + 1) * fx) * fy;
          const int grain = static_cast<int>(random() % 9) - 4;
          bytes[(static_cast<std::size_t>(y) * kNoiseWidth + x) * 4 + c] =
              static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255));
        }
      }
    }
    return bytes;
  }();
  int step_ = 0;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  int grey_ = 0;
  int square_x_ = 0;
  Ns last_drawing_ = 0;
  Ns longest_pause_ = 0;
};

// ---- samples from either receiver ----------------------------------------------------------

class SampleLog {
 public:
  void add(Ns at, int luma, long strip) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({at, luma, strip});
  }
  std::vector<Sample> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(samples_);
  }
  std::size_t count_since(Ns from) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(samples_.begin(), samples_.end(),
                                                  [&](const Sample& s) { return s.at >= from; }));
  }
  // Pictures since `from` that show the grey of `luma` (the screen, not a blank picture).
  std::size_t count_showing_since(Ns from, int luma) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(samples_.begin(), samples_.end(), [&](const Sample& s) {
      return s.at >= from && kq::latency::shows_grey(s, luma);
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// ---- the low-delay receiver ----------------------------------------------------------------

using kq::bench::read_exact;

class Receiver {
 public:
  Receiver(SampleLog& log, std::string codec) : log_(log), codec_(std::move(codec)) {}
  // Payload bytes received so far, and the decode times of the pictures since `from`.
  std::uint64_t bytes() const { return bytes_; }
  std::vector<double> decode_ms_since(Ns from) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (const auto& [at, ms] : decode_ms_) {
      if (at >= from) out.push_back(ms);
    }
    return out;
  }
  bool start() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47924);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) {
      return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    AVCodecContext* ctx = kq::bench::open_low_delay_decoder(codec_);
    if (ctx == nullptr) return;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::uint8_t> payload;
    while (!stop_) {
      std::uint8_t head[kq::kTcpVideoHeaderSize];
      if (!read_exact(fd, head, sizeof head, stop_)) break;
      const auto header = kq::decode_tcp_video_frame_header(head);
      if (!header || header->magic != kq::kMagicTcpVideo || header->payload_len > (1u << 24)) break;
      payload.resize(header->payload_len + AV_INPUT_BUFFER_PADDING_SIZE);
      std::fill(payload.begin() + header->payload_len, payload.end(), 0);
      if (!read_exact(fd, payload.data(), header->payload_len, stop_)) break;
      bytes_ += header->payload_len;
      packet->data = payload.data();
      packet->size = static_cast<int>(header->payload_len);
      const Ns decode_start = monotonic_ns();
      if (avcodec_send_packet(ctx, packet) < 0) continue;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const Ns now = monotonic_ns();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          decode_ms_.emplace_back(now, static_cast<double>(now - decode_start) / 1e6);
        }
        const auto block = [&](int top, int left) {
          long sum = 0;
          for (int y = top; y < top + 16; ++y) {
            for (int x = left; x < left + 16; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
          }
          return sum;
        };
        const int cy = frame->height / 2, cx = frame->width / 2;
        log_.add(now, static_cast<int>(block(cy - 8, cx - 8) / 256), block(172, cx - 8));
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }

  SampleLog& log_;
  std::string codec_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::vector<std::pair<Ns, double>> decode_ms_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- OBS's output, through the host program ------------------------------------------------

class ObsHost {
 public:
  explicit ObsHost(SampleLog& log) : log_(log) {}
  // `media_url` empty: the plug-in's video source; otherwise OBS's Media Source on that URL.
  bool start(const std::string& host, const std::string& plugin, const std::string& media_url) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // OBS's and FFmpeg's own messages go to a log beside the run, not into the table.
      if (const char* log = std::getenv("KQ_LATENCY_HOST_LOG")) {
        if (std::FILE* f = std::fopen(log, "w")) dup2(fileno(f), 2);
      }
      close(to_child[1]);
      close(from_child[0]);
      if (media_url.empty()) {
        execl(host.c_str(), host.c_str(), plugin.c_str(), static_cast<char*>(nullptr));
      } else {
        execl(host.c_str(), host.c_str(), plugin.c_str(), media_url.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = fdopen(from_child[0], "r");
    thread_ = std::thread([this] {
      char line[128];
      while (std::fgets(line, sizeof line, stdout_) != nullptr) {
        unsigned long long at = 0;
        int luma = 0;
        long strip = 0;
        unsigned lagged = 0, total = 0;
        if (std::sscanf(line, "%llu %d %ld", &at, &luma, &strip) == 3) {
          log_.add(at, luma, strip);
        } else if (std::sscanf(line, "lagged %u of %u", &lagged, &total) == 2) {
          lagged_ = lagged;
          total_ = total;
        }
      }
    });
    return pid_ > 0;
  }
  // OBS's frames rendered late and all its frames, as the host reported them at its end.
  unsigned lagged() const { return lagged_; }
  unsigned total() const { return total_; }

  void stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) thread_.join();
    std::fclose(stdout_);
  }

 private:
  SampleLog& log_;
  pid_t pid_ = 0;
  std::atomic<unsigned> lagged_{0};
  std::atomic<unsigned> total_{0};
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
  std::thread thread_;
};

// ---- figures -------------------------------------------------------------------------------

// Processor time of a process in seconds (user + system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in MB, from /proc.
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Share of pictures that show the same scrolling strip as the picture before (the content moves
// at every one of the sender's frames, so a repeat is a picture shown twice).
// Only pictures sampled while the content moved (between `from` and `to`) count.
double repeated_share(const std::vector<Sample>& samples, Ns from, Ns to) {
  std::size_t pairs = 0, repeats = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1].at < from || samples[i].at > to) continue;
    ++pairs;
    repeats += samples[i].strip == samples[i - 1].strip;
  }
  return pairs == 0 ? 0 : 100.0 * static_cast<double>(repeats) / static_cast<double>(pairs);
}

struct Percentiles {
  double p50 = 0, p95 = 0;
  std::size_t matched = 0, total = 0;
  Ns first_seen_at = 0;  // when the receiver first showed a change (0: none seen)
};

Percentiles latencies(const std::vector<Change>& changes, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  Percentiles p;
  p.total = changes.size();
  std::vector<double> ms;
  const std::vector<std::optional<Ns>> delays = kq::latency::match_changes(changes, samples);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (!delays[i]) continue;
    if (ms.empty()) p.first_seen_at = changes[i].at + *delays[i];
    ms.push_back(static_cast<double>(*delays[i]) / 1e6);
  }
  p.matched = ms.size();
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    const std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size()))) - 1;
    return ms[std::min(i, ms.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  return p;
}

// Changes the screen at least `count` times and for at least `min_seconds`, 150 to 250 ms
// apart at random phases, each to a grey other than the one showing, with the content moving
// every 16 ms in between; or, `still`, 300 to 600 ms apart with nothing moving in between.
std::vector<Change> paint_changes(Painter& painter, int count, double min_seconds, bool still,
                                  std::mt19937& random) {
  std::vector<Change> changes;
  std::uniform_int_distribution<int> gap_ms(still ? 300 : 150, still ? 600 : 250);
  int grey_index = static_cast<int>(std::find(std::begin(kGreys), std::end(kGreys), painter.grey()) - std::begin(kGreys));
  const Ns until = monotonic_ns() + static_cast<Ns>(min_seconds * 1e9);
  for (int i = 0; i < count || monotonic_ns() < until; ++i) {
    grey_index = (grey_index + 1 + static_cast<int>(random() % (kGreyCount - 1))) % kGreyCount;
    const Ns at = painter.fill(kGreys[grey_index]);
    changes.push_back({at, luma_of(kGreys[grey_index])});
    const Ns next = at + static_cast<Ns>(gap_ms(random)) * 1'000'000u;
    for (Ns step = at + 16'000'000u; !still && step < next; step += 16'000'000u) {
      sleep_until_ns(step);
      painter.step();
    }
    sleep_until_ns(next);
  }
  return changes;
}

std::string machine_text() {
  std::string model = "?";
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::ifstream load_file("/proc/loadavg");
  std::string load;
  std::getline(load_file, load);
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " logical processors; load average " +
         load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

// Pictures that show none of the screen's greys (the plug-in's no-signal card, a black picture),
// and the longest run of them, over samples in time order.
struct Foreign {
  std::size_t pictures = 0;
  double longest_ms = 0;
};
Foreign foreign_pictures(const std::vector<Sample>& samples) {
  Foreign foreign;
  Ns run_start = 0;
  for (const Sample& sample : samples) {
    const bool screen = std::any_of(std::begin(kGreys), std::end(kGreys),
                                    [&](int grey) { return kq::latency::shows_grey(sample, luma_of(grey)); });
    if (screen) {
      run_start = 0;
      continue;
    }
    ++foreign.pictures;
    if (run_start == 0) run_start = sample.at;
    foreign.longest_ms = std::max(foreign.longest_ms, static_cast<double>(sample.at - run_start) / 1e6 + 1000.0 / 60);
  }
  return foreign;
}

// Waits until the receiver shows the screen (its grey, not a blank picture) steadily.
bool wait_for_screen(SampleLog& log, const Painter& painter, double seconds) {
  const Ns until = monotonic_ns() + static_cast<Ns>(seconds * 1e9);
  while (monotonic_ns() < until) {
    if (log.count_showing_since(monotonic_ns() - 500'000'000u, luma_of(painter.grey())) > 10) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: latency_bench <app pid> <obs host> <plug-in> [changes] [codec] [OBS seconds]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  const pid_t app = static_cast<pid_t>(std::atoi(argv[1]));
  const std::string host = argv[2];
  const std::string plugin = argv[3];
  const int changes_per_row = argc > 4 ? std::atoi(argv[4]) : 100;
  // h264, hevc or av1: the application's stream; stock: ffmpeg's MPEG-TS on udp://127.0.0.1:47930
  // into OBS's Media Source (no own receiver, so no row 1).
  const std::string codec = argc > 5 ? argv[5] : "h264";
  const bool stock = codec == "stock";
  // The least time the content moves for the OBS row (its held pictures need a long span).
  const double obs_seconds = argc > 6 ? std::atof(argv[6]) : 0;
  std::mt19937 random(23);
  // KQ_LATENCY_STILL=1: the screen stands still between the changes (300 to 600 ms apart), as a
  // desktop or a menu does; the "moving content" rows then describe that still screen.
  const char* still_env = std::getenv("KQ_LATENCY_STILL");
  const bool still = still_env != nullptr && std::strcmp(still_env, "1") == 0;

  Painter painter;
  if (!painter.open()) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  painter.fill(kGreys[0]);

  std::printf("machine: %s\n", machine_text().c_str());

  // Row 1 and the moving-content figures: the sender alone, into the low-delay receiver.
  SampleLog own;
  Receiver receiver(own, codec);
  if (!stock) {
    if (!receiver.start()) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:47924\n");
      return 2;
    }
    if (!wait_for_screen(own, painter, 30)) {
      std::fprintf(stderr, "the sender's pictures did not show the screen\n");
      receiver.stop();
      return 1;
    }
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const double cpu_moving_start = cpu_seconds(app);
  const Ns moving_start = monotonic_ns();
  const std::size_t frames_before = own.count_since(0);
  const std::uint64_t bytes_before = receiver.bytes();
  const std::vector<Change> own_changes = paint_changes(painter, changes_per_row, 0, still, random);
  const double moving_seconds = static_cast<double>(monotonic_ns() - moving_start) / 1e9;
  const double moving_cores = (cpu_seconds(app) - cpu_moving_start) / moving_seconds;
  const double moving_fps = static_cast<double>(own.count_since(0) - frames_before) / moving_seconds;
  const double moving_mbps = static_cast<double>(receiver.bytes() - bytes_before) * 8 / moving_seconds / 1e6;
  const double decode_ms = median(receiver.decode_ms_since(moving_start));
  const double moving_rss = resident_mb(app);
  std::vector<Sample> own_samples = own.take();
  const double own_repeats = repeated_share(own_samples, own_changes.front().at, monotonic_ns());
  const Percentiles row1 = latencies(own_changes, std::move(own_samples));

  // The still screen.
  painter.fill(kGreys[2]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_static_start = cpu_seconds(app);
  const Ns static_start = monotonic_ns();
  const std::size_t static_before = own.count_since(0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const double static_seconds = static_cast<double>(monotonic_ns() - static_start) / 1e9;
  const double static_cores = (cpu_seconds(app) - cpu_static_start) / static_seconds;
  const double static_fps = static_cast<double>(own.count_since(0) - static_before) / static_seconds;
  if (!stock) receiver.stop();

  // Row 2: the same sender into OBS through the plug-in (or OBS's Media Source).
  SampleLog obs;
  ObsHost obs_host(obs);
  Percentiles row2;
  kq::latency::PictureFlow obs_flow;
  double obs_span_seconds = 0;
  double screen_pause_ms = 0;
  double obs_repeats = 0;
  bool obs_ok = false;
  Foreign obs_foreign;
  // A user who wants little delay from the Media Source lets the UDP input overrun rather than
  // fail (the host sets no network buffering).
  if (host != "-" && obs_host.start(host, plugin, stock ? "udp://127.0.0.1:47930?overrun_nonfatal=1" : "")) {
    // The sender finds the new receiver within its 3 s retry; the decoder starts at a key frame.
    if (wait_for_screen(obs, painter, 20)) {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      (void)obs.take();
      (void)painter.take_longest_pause();
      const std::vector<Change> obs_changes = paint_changes(painter, changes_per_row, obs_seconds, still, random);
      const Ns moved_until = monotonic_ns();
      screen_pause_ms = static_cast<double>(painter.take_longest_pause()) / 1e6;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<Sample> samples = obs.take();
      std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
      row2 = latencies(obs_changes, samples);
      obs_foreign = foreign_pictures(samples);
      // OBS's output shows moving content from the first change it showed (before it, the
      // still screen) until the content stopped, at the least.
      const Ns flow_from = row2.first_seen_at != 0 ? row2.first_seen_at : obs_changes.front().at + 500'000'000u;
      obs_flow = kq::latency::picture_flow(samples, flow_from, moved_until);
      obs_span_seconds = moved_until > flow_from ? static_cast<double>(moved_until - flow_from) / 1e9 : 0;
      obs_repeats = repeated_share(samples, flow_from, moved_until);
      obs_ok = true;
    }
    obs_host.stop();
  }

  std::printf("\ncodec: %s%s\n| stage | measured |\n|---|---|\n", codec.c_str(),
              still ? " (still screen between changes, 300 to 600 ms apart)" : "");
  if (stock) {
    std::printf("| screen change -> picture decoded by a low-delay receiver (sender alone) | - |\n");
  } else {
    std::printf("| screen change -> picture decoded by a low-delay receiver (sender alone) | p50 %.1f ms, p95 %.1f ms (%zu/%zu changes seen) |\n",
                row1.p50, row1.p95, row1.matched, row1.total);
  }
  if (obs_ok) {
    std::printf("| screen change -> OBS's composited output | p50 %.1f ms, p95 %.1f ms (%zu/%zu changes seen) |\n",
                row2.p50, row2.p95, row2.matched, row2.total);
  } else {
    std::printf("| screen change -> OBS's composited output | not measured (OBS did not show the screen) |\n");
  }
  if (stock) {
    std::printf("| sender alone, moving content: processor | %.2f cores |\n", moving_cores);
  } else {
    std::printf("| sender alone, moving content: frame rate, processor | %.1f fps, %.2f cores |\n", moving_fps, moving_cores);
  }
  if (obs_ok) {
    std::printf("| OBS's output after it showed the screen: pictures of none of its greys (no-signal card, black), longest run | %zu, %.0f ms |\n",
                obs_foreign.pictures, obs_foreign.longest_ms);
  }
  if (obs_ok) {
    std::printf("| OBS beside the sender, moving content: new pictures a second in OBS's output | %.1f (%.1f %% of its pictures repeated) |\n",
                obs_flow.new_per_second, obs_repeats);
    std::printf("| OBS's output, moving content: longest hold of a picture, p95 of holds | %.0f ms, %.1f ms (%.0f s, %zu pictures; the screen's own longest pause %.0f ms) |\n",
                obs_flow.longest_hold_ms, obs_flow.p95_hold_ms, obs_span_seconds, obs_flow.holds, screen_pause_ms);
  }
  if (stock) {
    std::printf("| sender alone, still screen: processor | %.2f cores |\n", static_cores);
  } else {
    std::printf("| sender alone, still screen: frame rate, processor | %.1f fps, %.2f cores |\n", static_fps, static_cores);
    std::printf("| bit rate with moving content (40 Mbit/s asked) | %.1f Mbit/s |\n", moving_mbps);
    std::printf("| decode per picture (the plug-in's decoder settings), p50 | %.1f ms |\n", decode_ms);
  }
  std::printf("| sender resident memory with moving content | %.0f MB |\n", moving_rss);
  if (!stock) {
    std::printf("\npictures repeating the one before (moving content): %.1f %% at the low-delay receiver", own_repeats);
  }
  if (obs_ok) {
    std::printf("\nOBS rendered %u of its %u frames late", obs_host.lagged(), obs_host.total());
  }
  std::printf("\nchanges: the first picture that starts showing each one, in order, within %.0f ms\n",
              static_cast<double>(kq::latency::kMatchBound) / 1e6);
  std::printf("machine after the run: %s\n", machine_text().c_str());
  return 0;
}
