// The plug-in's channel audio inside the real libobs, with OBS's video running (so its video
// clock moves in frame steps, as in OBS Studio): a sender thread plays a 440 Hz tone on
// channel 1 as "KQA1" packets over loopback, each sent up to 15 ms early or late and one in
// 200 lost, while OBS's raw audio callback records the mix. Checks that the tone has no silent
// 20 ms block (silences only where packets were lost, each no longer than a packet) and that
// OBS added no audio buffering for the source.
//
// On a busy machine the sender thread itself can be held back, and a packet sent far behind
// its time would cost a gap that is the test's own doing. So the sender notes when each packet
// really left; the tone is judged up to the place of the first packet that left more than
// kFeedBudget behind the stream's own schedule (well within the plug-in's allowance for
// jitter), and a run not fed in time to its end is played again (up to five runs; the one fed
// in time longest is judged, and it must cover at least 2 s). Within that stretch every gap is
// the plug-in's.
//
// With "two" after the seconds, two senders (127.0.0.2 at 440 Hz, 127.0.0.3 at 660 Hz) play
// the same channel at once into the same source, left on the automatic choice; the first stops
// half-way. Checks that the mix never holds both pitches, that the first sender is heard while
// it plays, and that the second is taken only after the first has been silent for 2 s.
//
// Usage: kq_obs_real_audio_host <plug-in module path> [seconds] [two]
//   Run inside a network namespace of its own with an X display (the test does both).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <obs.h>
#include <obs-nix-platform.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" void* XOpenDisplay(const char* name);

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFramesPerPacket = 480;  // 10 ms
constexpr double kPi = 3.14159265358979323846;
constexpr const char* kSourceName = "KQ tone";

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  }
}

struct Recording {
  std::mutex mutex;
  std::vector<float> left;  // the mix's left channel, every callback in order
  std::uint64_t next_ts = 0;
  int discontinuities = 0;
};

void record_mix(void* param, std::size_t, audio_data* data) {
  auto* rec = static_cast<Recording*>(param);
  const auto* samples = reinterpret_cast<const float*>(data->data[0]);
  std::lock_guard<std::mutex> lock(rec->mutex);
  // OBS counts its mix in frames; a nanosecond of rounding either way is no gap.
  if (rec->next_ts != 0 && (data->timestamp + 1000 < rec->next_ts || data->timestamp > rec->next_ts + 1000)) {
    ++rec->discontinuities;
  }
  rec->next_ts = data->timestamp + static_cast<std::uint64_t>(data->frames) * 1'000'000'000ull / kRate;
  for (std::uint32_t i = 0; i < data->frames; ++i) rec->left.push_back(samples[2 * i]);
}

std::mutex log_mutex;
std::vector<std::string> buffering_lines;

void log_handler(int level, const char* format, va_list args, void*) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  if (std::strstr(line, "audio buffering") != nullptr) {
    std::lock_guard<std::mutex> lock(log_mutex);
    buffering_lines.emplace_back(line);
  }
  if (level <= LOG_WARNING) std::fprintf(stderr, "obs: %s\n", line);
}

void put_u16(std::vector<std::uint8_t>& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<std::uint8_t>(v);
  d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// How far behind the stream's own schedule (the first packet's send time plus 10 ms a packet,
// which is what the plug-in's timeline runs on) the sender may send a packet, its jitter
// included, and the place of that packet is still judged. The plug-in runs its timeline 100 ms
// ahead of the first arrival and takes a packet up to 20 ms after its place; the rest is left
// for the plug-in's own receiving thread, which a busy machine holds back too.
constexpr auto kFeedBudget = std::chrono::milliseconds(70);
// The shortest in-time stretch a run must have to be judged without playing it again.
constexpr int kJudgedPacketsLeast = 200;

struct Played {
  int lost = 0;
  std::vector<bool> lost_at;  // per packet: never sent
  // Packets from the start that all left within kFeedBudget of their place in the schedule.
  int in_time = 0;
  double behind_max_ms = 0;  // the furthest any packet left behind that schedule
};

struct Tone {
  const char* from = nullptr;  // the sender's address; any when null
  double hz = 440.0;
  int packets = 0;
  bool jittery = true;  // each packet up to 15 ms early or late, and one in 200 lost
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
};

// Plays the tone: packet k is due at start + 10 ms * k; a jittery tone sends it up to 15 ms
// either side of that (never before the one before it) and never sends every 200th.
Played play_tone(const Tone& tone) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (tone.from != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, tone.from, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::fprintf(stderr, "bind %s failed\n", tone.from);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47922);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::mt19937 random(440);
  std::uniform_int_distribution<int> jitter_us(-15000, 15000);
  const auto start = tone.start;
  const int packets = tone.packets;
  auto last_send = start;
  Played played;
  played.lost_at.assign(static_cast<std::size_t>(std::max(packets, 0)), false);
  played.in_time = -1;
  std::chrono::steady_clock::time_point first_sent{};
  bool any_sent = false;
  std::vector<std::uint8_t> d(24 + kFramesPerPacket * 4);
  for (int k = 0; k < packets; ++k) {
    auto at = start + std::chrono::milliseconds(10 * k) +
              std::chrono::microseconds(tone.jittery ? jitter_us(random) : 0);
    at = std::max(at, last_send);
    last_send = at;
    put_u32(d, 0, 0x4B514131);  // "KQA1"
    put_u16(d, 4, 1);           // channel 1
    d[6] = 2;
    d[7] = 0;
    put_u32(d, 8, static_cast<std::uint32_t>(k + 1));
    put_u32(d, 12, kRate);
    const std::uint64_t time_us = static_cast<std::uint64_t>(k) * 10000;
    put_u32(d, 16, static_cast<std::uint32_t>(time_us));
    put_u32(d, 20, static_cast<std::uint32_t>(time_us >> 32));
    for (std::uint32_t i = 0; i < kFramesPerPacket; ++i) {
      const double t = static_cast<double>(static_cast<std::uint64_t>(k) * kFramesPerPacket + i) / kRate;
      const auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2 * kPi * tone.hz * t)));
      put_u16(d, 24 + 4 * i, static_cast<std::uint16_t>(v));
      put_u16(d, 26 + 4 * i, static_cast<std::uint16_t>(v));
    }
    if (tone.jittery && k % 200 == 100) {
      ++played.lost;
      played.lost_at[static_cast<std::size_t>(k)] = true;
      continue;
    }
    std::this_thread::sleep_until(at);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto sent = std::chrono::steady_clock::now();
    if (!any_sent) {
      first_sent = sent;
      any_sent = true;
    }
    const auto behind = sent - (first_sent + std::chrono::milliseconds(10 * k));
    played.behind_max_ms = std::max(played.behind_max_ms, std::chrono::duration<double, std::milli>(behind).count());
    if (behind > kFeedBudget && played.in_time < 0) played.in_time = k;
  }
  close(fd);
  if (played.in_time < 0) played.in_time = packets;
  std::printf("sender: up to %.1f ms behind the stream's schedule; packets 0 to %d left within %lld ms of it\n",
              played.behind_max_ms, played.in_time, static_cast<long long>(kFeedBudget.count()));
  return played;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(n));
}

// The amplitude of one frequency in a stretch of the mix (Goertzel, Hann window).
double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
  const double w = 2 * kPi * hz / kRate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n - 1));
    const double s0 = hann * x[from + i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 4 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// Two senders on one channel into one automatic source: one pitch at a time.
void check_two_senders(int seconds) {
  const audio_convert_info format{kRate, AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO};
  Recording recording;
  obs_add_raw_audio_callback(0, &format, record_mix, &recording);
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  Tone first{"127.0.0.2", 440.0, seconds * 50, false, start};
  Tone second{"127.0.0.3", 660.0, seconds * 100, false, start + std::chrono::milliseconds(30)};
  std::thread other([&second] { (void)play_tone(second); });
  (void)play_tone(first);
  other.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  obs_remove_raw_audio_callback(0, record_mix, &recording);
  std::lock_guard<std::mutex> lock(recording.mutex);
  const std::vector<float>& left = recording.left;

  // Each 20 ms block of the mix: which pitches it holds (each tone alone is 0.5).
  constexpr std::size_t kBlock = kRate / 50;
  constexpr double kHeard = 0.15;
  int both = 0, low = 0, high = 0, low_after_high = 0;
  long last_low = -1, first_high = -1;
  for (std::size_t at = 0; at + kBlock <= left.size(); at += kBlock) {
    const long block = static_cast<long>(at / kBlock);
    const bool has_low = amplitude_at(left, at, kBlock, 440.0) > kHeard;
    const bool has_high = amplitude_at(left, at, kBlock, 660.0) > kHeard;
    both += has_low && has_high;
    if (has_low) {
      ++low;
      last_low = block;
      low_after_high += first_high >= 0;
    }
    if (has_high) {
      ++high;
      if (first_high < 0) first_high = block;
    }
  }
  const double pause_s = first_high >= 0 && last_low >= 0 ? (first_high - last_low - 1) * 0.02 : -1;
  std::printf("20 ms blocks: 440 Hz %d, 660 Hz %d, both %d; 660 Hz began %.2f s after 440 Hz ended\n", low, high,
              both, pause_s);
  check(both == 0, "the mix never holds both senders' tones");
  check(low * 0.02 > seconds * 0.5 - 0.5, "the first sender is heard while it plays");
  check(low_after_high == 0, "the first sender is not heard again once the second is taken");
  check(high * 0.02 > seconds - seconds * 0.5 - 2.0 - 0.6, "the second sender is taken once the first fell silent");
  check(pause_s >= 1.9 && pause_s <= 2.4, "the second sender is taken after 2 s of silence");
}

// One sender's jittery, lossy tone: no gap in the mix and no audio buffering for the source
// (called `name` in OBS's log).
void check_jittery_tone(int seconds, const std::string& name) {
  const audio_convert_info format{kRate, AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO};
  std::vector<float> left;
  Played played;
  const int packets = seconds * 100;
  const int judged_least = std::min(kJudgedPacketsLeast, packets);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Recording recording;
    obs_add_raw_audio_callback(0, &format, record_mix, &recording);
    Tone tone;
    tone.packets = packets;
    Played this_run = play_tone(tone);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    obs_remove_raw_audio_callback(0, record_mix, &recording);
    std::lock_guard<std::mutex> lock(recording.mutex);
    check(recording.discontinuities == 0, "the mix's own timestamps run on");
    if (attempt == 1 || this_run.in_time > played.in_time) {
      played = this_run;
      left = recording.left;
    }
    if (played.in_time == packets) break;
    std::printf("the machine held the sender back in run %d from packet %d on%s\n", attempt, this_run.in_time,
                attempt < 5 ? ": played again" : "");
  }
  // The tone's span in the mix.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::fabs(left[i]) > 0.2f) {
      if (first == 0) first = i;
      last = i;
    }
  }
  const double span_s = static_cast<double>(last - first) / kRate;
  std::printf("tone heard for %.2f s of %d s sent, %d packet(s) lost\n", span_s, seconds, played.lost);
  check(span_s > seconds - 0.5, "the tone reaches the mix");
  check(played.in_time >= judged_least, "the test's own sender kept its schedule long enough to judge a run");

  // Judged: the places of the packets that left in time (the one before the first late packet
  // ends it, for the tone's start in the mix is known to a few samples).
  if (played.in_time < packets) {
    last = std::min(last, first + static_cast<std::size_t>(std::max(played.in_time - 1, 0)) * kFramesPerPacket);
  }
  int lost = 0;
  for (int k = 0; k < played.in_time && k < packets; ++k) lost += played.lost_at[static_cast<std::size_t>(k)];
  std::printf("judged: %.2f s of the tone, %d packet(s) lost within it\n", static_cast<double>(last - first) / kRate,
              lost);

  // No silent 20 ms block within the tone.
  constexpr std::size_t kBlock = kRate / 50;
  int silent_blocks = 0;
  for (std::size_t at = first; at + kBlock <= last; at += kBlock) silent_blocks += rms(left, at, kBlock) < 0.05;
  // Silences of 2.5 ms windows: only where a packet was lost, each no longer than a packet.
  constexpr std::size_t kWindow = kRate / 400;
  int runs = 0, run = 0, longest = 0;
  for (std::size_t at = first; at + kWindow <= last; at += kWindow) {
    if (rms(left, at, kWindow) < 0.05) {
      runs += run == 0;
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  std::printf("silent 20 ms blocks: %d; silences: %d, the longest %.1f ms\n", silent_blocks, runs, longest * 2.5);
  check(silent_blocks == 0, "no silent 20 ms block");
  check(runs <= lost, "silences only where packets were lost");
  check(longest * kWindow <= kFramesPerPacket, "no silence longer than a lost packet");

  int ours = 0;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const std::string& line : buffering_lines) {
      std::printf("%s\n", line.c_str());
      ours += line.find(name) != std::string::npos;
    }
  }
  check(ours == 0, "OBS adds no audio buffering for the source");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kq_obs_real_audio_host <module> [seconds]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 6;
  const bool two_senders = argc > 3 && std::strcmp(argv[3], "two") == 0;
  void* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  base_set_log_handler(log_handler, nullptr);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  if (!obs_startup("en-US", nullptr, nullptr)) {
    std::fprintf(stderr, "obs_startup failed\n");
    return 2;
  }
  obs_video_info video{};
  video.graphics_module = "libobs-opengl";
  video.fps_num = 30;
  video.fps_den = 1;
  video.base_width = video.output_width = 320;
  video.base_height = video.output_height = 180;
  video.output_format = VIDEO_FORMAT_NV12;
  video.gpu_conversion = true;
  video.colorspace = VIDEO_CS_709;
  video.range = VIDEO_RANGE_PARTIAL;
  video.scale_type = OBS_SCALE_BILINEAR;
  if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) {
    std::fprintf(stderr, "obs_reset_video failed\n");
    return 2;
  }
  const obs_audio_info audio{kRate, SPEAKERS_STEREO};
  check(obs_reset_audio(&audio), "obs_reset_audio");

  obs_module_t* module = nullptr;
  check(obs_open_module(&module, argv[1], "") == MODULE_SUCCESS, "obs_open_module");
  check(module != nullptr && obs_init_module(module), "obs_init_module");

  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "channel_id", 1);
  obs_source_t* source = obs_source_create(obs_get_latest_input_type_id("kq_streamer_audio"), kSourceName, settings, nullptr);
  obs_data_release(settings);
  check(source != nullptr, "audio source");
  if (source == nullptr) return 1;
  // The name OBS logs for the source: the plug-in renames it after its channel.
  const std::string name = obs_source_get_name(source);
  obs_set_output_source(1, source);

  // The media thread binds its port while the module loads; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (two_senders) check_two_senders(seconds);
  else check_jittery_tone(seconds, name);

  obs_set_output_source(1, nullptr);
  obs_source_release(source);
  obs_shutdown();
  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
