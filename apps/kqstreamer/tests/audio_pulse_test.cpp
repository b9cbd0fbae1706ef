// Sound through a real PulseAudio daemon that each test starts for itself (private runtime
// folder, two null sinks and a null source) inside a private network namespace: a tone played
// into a sink arrives as "KQA1" packets, per-application capture keeps or leaves out one
// program's stream, return audio comes out of the chosen sink, and the device lists name the
// daemon's sinks, sources and applications. Skipped where PulseAudio is not installed.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/audio_devices.h"
#include "audio/channel_capture.h"
#include "audio/return_audio.h"
#include "kq/json.h"
#include "kq/net/private_netns_gtest.h"
#include "kq/net/socket.h"
#include "web/api_routes.h"
#include "web/app_backend.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixed install paths: KQ_NEEDS_PULSE skips the test unless both are executable. spawn passes them
// to execv, which takes the path as given and does not search PATH.
constexpr const char* kPulseDaemon = "/usr/bin/pulseaudio";
constexpr const char* kPacat = "/usr/bin/pacat";

// Forks a child that adds the env_extra entries to the inherited environment, reads stdin from
// /dev/null, writes stdout to out_file (created or truncated, mode 0600) or to /dev/null, drops
// stderr, and replaces itself with args[0]. If the exec fails, the child exits with 127. The
// parent gets the pid at once, or -1 if fork fails, and must reap it with waitpid or end_child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
            const std::string& out_file = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer rather than a copy; the child's copy of env_extra stays alive until
    // execv replaces the whole image.
    for (const auto& e : env_extra) putenv(const_cast<char*>(e.c_str()));
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    if (!out_file.empty()) {
      const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
    } else {
      dup2(null_fd, 1);
    }
    dup2(null_fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Asks the child to stop with SIGTERM and polls 60 times at 50 ms, about 3 s. If it is still
// running, it sends SIGKILL and does a blocking wait, so the child is always reaped. A pid of 0 or
// less (daemon_ before start, a failed fork) is ignored.
void end_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 60; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// A 48 kHz stereo 16-bit raw file: a sine of `freq` Hz at `amplitude` (of full scale).
void write_tone(const std::string& path, double freq, double amplitude, double seconds) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<std::size_t>(48000 * seconds);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * freq * i / 48000.0)));
    // The same sample goes to both channels, low byte first. v >> 8 runs on the promoted int, so a
    // negative sample still gives its high byte.
    const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8), static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    out.write(bytes, 4);
  }
}

// Amplitude of the `freq` component (Goertzel over whole samples), as a fraction of full scale.
double tone_amplitude(const std::vector<std::int16_t>& mono, double freq) {
  // Correlates the samples with a cosine and a sine at freq. For a sine of amplitude A covering
  // whole cycles, the magnitude is about A·32767·N/2, so 2/N/32767 turns it back into A. Example:
  // receive_channel(…, 100) gives N = 48000 samples, which is 1000 whole cycles of 1000 Hz.
  const double w = 2 * std::numbers::pi * freq / 48000.0;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    re += mono[i] * std::cos(w * i);
    im -= mono[i] * std::sin(w * i);
  }
  return 2.0 * std::hypot(re, im) / mono.size() / 32767.0;
}

// A sine changes sign twice per cycle, so the count is halved and divided by the duration in
// seconds. Example: 48000 samples (1 s) of 1000 Hz give about 2000 crossings, hence 1000 Hz. A
// zero sample counts as non-negative.
double zero_crossing_frequency(const std::vector<std::int16_t>& mono) {
  int crossings = 0;
  for (std::size_t i = 1; i < mono.size(); ++i) {
    if ((mono[i - 1] < 0) != (mono[i] < 0)) ++crossings;
  }
  return crossings / 2.0 / (mono.size() / 48000.0);
}

// Largest absolute sample as a fraction of 32767. An empty vector gives 0, and every sample zero
// gives exactly 0.0, which the mute check relies on.
double peak_level(const std::vector<std::int16_t>& mono) {
  int peak = 0;
  for (auto s : mono) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak / 32767.0;
}

// Each test gets its own daemon from start_daemon. play_tone and run_pactl work inside the same
// dir_ and env_, and TearDown ends the recorded children, then the daemon, then deletes the
// folder.
class PulseTest : public ::testing::Test {
 protected:
  void start_daemon() {
    // The folder is named after the test process's pid, so successive tests reuse one name;
    // TearDown removes it after each test.
    dir_ = fs::temp_directory_path() / ("kq-pulse-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    // HOME and XDG_RUNTIME_DIR keep the daemon's state inside dir_. PULSE_SERVER points every
    // client (pactl, pacat, parec and the code under test) at this daemon's socket.
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), "PULSE_SERVER=unix:" + socket};
    // -n loads no default script, so the only modules are the four listed: the unix socket with
    // anonymous access, two null sinks whose descriptions the device route test expects, and a
    // null source. --exit-idle-time=-1 and --disallow-exit keep the daemon up with no clients.
    daemon_ = spawn({kPulseDaemon, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--use-pid-file=no", "--disable-shm=yes",
                     "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                     "-L", "module-null-sink sink_name=kq_play sink_properties=device.description=KQ-Altavoces",
                     "-L", "module-null-sink sink_name=kq_phones sink_properties=device.description=KQ-Audifonos",
                     "-L", "module-null-source source_name=kq_mic description=KQ-Microfono"},
                    env_);
    // spawn sets the variables only in children, so they are also set here; the capture and device
    // code running in this process then reaches the same daemon.
    for (const auto& e : env_) {
      const auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // Waits up to 200 × 50 ms = 10 s for the socket and a non-empty sink list. The assertion below
    // reports a daemon that never came up, and KQ_NEEDS_PULSE then returns.
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(socket) && !list_audio_endpoints(EndpointFlow::render).empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(list_audio_endpoints(EndpointFlow::render).empty()) << "the test's PulseAudio did not start";
    // kq_play becomes the default sink and kq_mic the default source. The device route test
    // expects these two flagged is_default, and the sender test records the default sink.
    run_pactl({"set-default-sink", "kq_play"});
    run_pactl({"set-default-source", "kq_mic"});
  }

  // Blocks until pactl exits, so the setting has been applied before the caller continues.
  void run_pactl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/pactl"};
    all.insert(all.end(), args.begin(), args.end());
    int status = 0;
    waitpid(spawn(all, env_), &status, 0);
  }

  // Plays a tone into a sink from a copy of pacat named `name` (so it is a process of its own
  // name); returns its pid.
  pid_t play_tone(const std::string& name, double freq, double amplitude, const std::string& sink) {
    // Running a copy of pacat under `name` makes the process carry that executable name. The
    // per-application test looks for "KQTONE_A" and expects to find this kqtone_a process.
    const fs::path exe = dir_ / name;
    if (!fs::exists(exe)) fs::copy_file(kPacat, exe);
    const std::string raw = (dir_ / (name + ".raw")).string();
    // 30 s of tone outlasts every measurement here, so the player is still sounding when the test
    // reads.
    write_tone(raw, freq, amplitude, 30);
    pid_t pid = spawn({exe.string(), "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                       "--device=" + sink, "--client-name=" + name, raw},
                      env_);
    children_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    for (pid_t p : children_) end_child(p);
    end_child(daemon_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::vector<std::string> env_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
};

// Must be the first statement of a PulseTest body, because it returns from the test when the
// daemon fails to start. The last line has no semicolon; the call site supplies it.
#define KQ_NEEDS_PULSE()                                                                     \
  if (access(kPulseDaemon, X_OK) != 0 || access(kPacat, X_OK) != 0) {                        \
    GTEST_SKIP() << "PulseAudio (pulseaudio, pacat) is not installed; scripts/setup installs it"; \
  }                                                                                          \
  KQ_RUN_IN_PRIVATE_NETNS();                                                                 \
  start_daemon();                                                                            \
  if (HasFatalFailure()) return

// Collects the left channel of `count` consecutive "KQA1" packets of one channel, checking the
// header of each by hand.
std::vector<std::int16_t> receive_channel(UdpSocket& socket, std::uint16_t channel, int skip, int count) {
  // A packet is a 24-byte header plus 480 stereo 16-bit frames, that is 10 ms at 48 kHz. The first
  // `skip` packets are checked but not kept. For example, skip 50 and count 100 drop 0.5 s and
  // keep 48000 left samples. On a receive timeout, it records a failure and returns what it has.
  std::vector<std::int16_t> left;
  std::vector<std::uint8_t> b(4096);
  std::uint32_t last = 0;
  int seen = 0;
  while (seen < skip + count) {
    auto d = socket.receive_from(b);
    if (!d) {
      ADD_FAILURE() << "no packet: " << d.error_text();
      return left;
    }
    // 24 + 480 × 4 bytes = 1944.
    EXPECT_EQ(d->size, 1944u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "1AQK");
    // The header holds the channel id in little-endian bytes 4–5, the channel count in byte 6, a
    // 32-bit sequence number in bytes 8–11 and the sample rate in bytes 12–14.
    EXPECT_EQ(b[4] | b[5] << 8, channel);
    EXPECT_EQ(b[6], 2);
    EXPECT_EQ(b[12] | b[13] << 8 | b[14] << 16, 48000);
    // b[11] is widened to uint32_t before the 24-bit shift, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int.
    const std::uint32_t seq = b[8] | b[9] << 8 | b[10] << 16 | static_cast<std::uint32_t>(b[11]) << 24;
    if (seen > 0) {
      EXPECT_EQ(seq, last + 1) << "a gap in the sequence";
    }
    last = seq;
    if (seen >= skip) {
      // Bytes 24+4i and 25+4i are the left sample of frame i, low byte first; the right sample is
      // skipped.
      for (int i = 0; i < 480; ++i) left.push_back(static_cast<std::int16_t>(b[24 + 4 * i] | b[25 + 4 * i] << 8));
    }
    ++seen;
  }
  return left;
}

// Returns a static default JsonValue when the key is absent or the value is not an object. Lookups
// then chain and print without null checks.
const JsonValue& member(const JsonValue& object, std::string_view key) {
  static const JsonValue none;
  const JsonValue* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : none;
}

// The channel settings that the capture thread reads through env.channels. The mutex is there
// because the test changes gain and mute while that thread runs.
struct LiveChannel {
  std::mutex lock;
  AudioChannelInfo info;
};

TEST_F(PulseTest, ToneIntoTheSinkArrivesAsChannelPacketsWithGainAndMute) {
  KQ_NEEDS_PULSE();
  auto rx = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
  ASSERT_TRUE(rx.ok());
  (void)rx->set_receive_timeout(3s);
  play_tone("kqtone_a", 1000.0, 0.5, "kq_play");

  auto live = std::make_shared<LiveChannel>();
  live->info = {4, "Escritorio", AudioChannelKind::device_loopback, "kq_play", false, 1.0f};
  ChannelCaptureEnv env = program_channel_capture_env();
  // Each call returns a copy made under the lock. The test expects gain and mute changes to reach
  // a capture that is already running through this callback.
  env.channels = [live] {
    std::lock_guard<std::mutex> g(live->lock);
    return std::vector<AudioChannelInfo>{live->info};
  };
  std::vector<std::string> lines;
  std::mutex lines_lock;
  env.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(lines_lock);
    lines.push_back(l);
  };
  StopFlag stop;
  auto targets = std::make_shared<MediaTargets>(std::vector<SocketAddress>{*rx->local_address()});
  // The thread receives a copy of the starting settings; later changes reach it only through
  // env.channels.
  std::thread t([&, channel = live->info] { audio_channel_capture(channel, stop, targets, env); });

  const auto full = receive_channel(*rx, 4, 50, 100);
  EXPECT_NEAR(zero_crossing_frequency(full), 1000.0, 20.0);
  EXPECT_NEAR(tone_amplitude(full, 1000.0), 0.5, 0.025);

  {
    std::lock_guard<std::mutex> g(live->lock);
    live->info.gain = 0.5f;
  }
  // Gain 0.5 should halve the 0.5 tone to 0.25. The 30 skipped packets (0.3 s) give the change
  // time to apply.
  const auto half = receive_channel(*rx, 4, 30, 100);
  EXPECT_NEAR(tone_amplitude(half, 1000.0), 0.25, 0.0125);

  {
    std::lock_guard<std::mutex> g(live->lock);
    live->info.muted = true;
  }
  const auto muted = receive_channel(*rx, 4, 30, 50);
  // Muting must give exact silence while packets keep coming, with the sequence unbroken, as
  // receive_channel checks.
  EXPECT_EQ(peak_level(muted), 0.0);

  stop.set();
  t.join();
  std::lock_guard<std::mutex> g(lines_lock);
  // gtest evaluates the streamed message only when the check fails, so lines.front() is never read
  // on an empty vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(PulseTest, PerApplicationCaptureIncludesOrExcludesOneProgram) {
  KQ_NEEDS_PULSE();
  // Both programs play into kq_play: 1000 Hz from kqtone_a and 600 Hz from kqtone_b. Including
  // kqtone_a must give only 1000 Hz; excluding it from the device must give only 600 Hz.
  play_tone("kqtone_a", 1000.0, 0.3, "kq_play");
  play_tone("kqtone_b", 600.0, 0.3, "kq_play");
  std::this_thread::sleep_for(500ms);

  struct Case {
    AudioChannelKind kind;
    double present, absent;
  } cases[] = {{AudioChannelKind::app_include, 1000.0, 600.0}, {AudioChannelKind::device_exclude_app, 600.0, 1000.0}};
  for (const Case& c : cases) {
    auto rx = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
    ASSERT_TRUE(rx.ok());
    (void)rx->set_receive_timeout(3s);
    const AudioChannelInfo channel{9, "App", c.kind, "KQTONE_A", false, 1.0f};
    ChannelCaptureEnv env = program_channel_capture_env();
    env.channels = [channel] { return std::vector<AudioChannelInfo>{channel}; };
    std::vector<std::string> lines;
    env.log = [&](const std::string& l) { lines.push_back(l); };
    StopFlag stop;
    auto targets = std::make_shared<MediaTargets>(std::vector<SocketAddress>{*rx->local_address()});
    std::thread t([&] { audio_channel_capture(channel, stop, targets, env); });
    // PulseAudio's per-stream monitors may take a second or more to start delivering: wait for
    // sound (at most 10 s), let it settle, then measure one second.
    for (int i = 0; i < 1000; ++i) {
      if (peak_level(receive_channel(*rx, 9, 0, 1)) > 0.05) break;
    }
    const auto got = receive_channel(*rx, 9, 50, 100);
    stop.set();
    t.join();
    EXPECT_NEAR(tone_amplitude(got, c.present), 0.3, 0.03) << json_name(c.kind);
    // The left-out program must stay under 0.01, a thirtieth of its 0.3 level.
    EXPECT_LT(tone_amplitude(got, c.absent), 0.01) << json_name(c.kind);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

TEST_F(PulseTest, MissingApplicationIsWaitedFor) {
  KQ_NEEDS_PULSE();
  const AudioChannelInfo channel{2, "Juego", AudioChannelKind::app_include, "no-such-game", false, 1.0f};
  ChannelCaptureEnv env = program_channel_capture_env();
  // A 5 ms retry step lets several open attempts happen within the test's wait.
  env.retry_step = 5ms;
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<ChannelCaptureState> states;
  env.log = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(l);
  };
  // Only present states are recorded; a nullopt report is ignored.
  env.set_state = [&](std::uint16_t, std::optional<ChannelCaptureState> state) {
    std::lock_guard<std::mutex> g(lock);
    if (state) states.push_back(*state);
  };
  StopFlag stop;
  auto targets = std::make_shared<MediaTargets>();
  std::thread t([&] { audio_channel_capture(channel, stop, targets, env); });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (states.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop.set();
  t.join();
  // Every attempt waits, and the log says so once.
  ASSERT_GE(states.size(), 3u);
  for (const ChannelCaptureState& state : states) {
    EXPECT_EQ(state, (ChannelCaptureState{CaptureActivity::waiting, "Esperando que abra no-such-game"}));
  }
  // Repeated waiting attempts produce a single log line.
  EXPECT_EQ(lines, std::vector<std::string>{"[AUDIO] Canal 'Juego' (2): Esperando que abra no-such-game"});
}

TEST_F(PulseTest, ReturnAudioPlaysOnTheChosenSinkAtTheChosenVolume) {
  KQ_NEEDS_PULSE();
  const std::string recorded = (dir_ / "phones.raw").string();
  // kq_phones.monitor carries everything played into the kq_phones null sink. parec records it to
  // the file as 48 kHz stereo s16le.
  const pid_t recorder = spawn({"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                "--device=kq_phones.monitor"},
                               env_, recorded);
  children_.push_back(recorder);
  std::this_thread::sleep_for(1500ms);  // the recorder takes a moment to start

  ReturnAudioEnv env;
  env.settings = [] {
    AppConfig c = default_config();
    c.return_audio_enabled = true;
    c.return_audio_device = "kq_phones";
    c.return_audio_volume = 0.5f;
    return c;
  };
  env.open_playback = [](const std::string& device) { return open_playback(device); };
  env.allowed_senders = [] { return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")}; };
  env.player_port = 47923;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread player([&] { return_audio_player(stop, env); });

  // 3 s of a 1 kHz tone at 0.8 of full scale, one "KQR1" packet per 10 ms, built by hand.
  auto tx = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
  ASSERT_TRUE(tx.ok());
  const SocketAddress to{*IpAddress::parse("127.0.0.1"), 47923};
  auto next = std::chrono::steady_clock::now();
  for (int p = 0; p < 300; ++p) {
    // The packet is built with the same layout receive_channel reads, with the magic bytes
    // reversed in the same way and the value 99 in byte 4.
    std::vector<std::uint8_t> d(1944, 0);
    const char magic[] = {'1', 'R', 'Q', 'K'};
    std::memcpy(d.data(), magic, 4);
    d[4] = 99;
    d[6] = 2;
    d[8] = static_cast<std::uint8_t>(p + 1);
    // 0xBB80, stored low byte first, is 48000, the rate receive_channel reads from these bytes.
    d[12] = 0x80;
    d[13] = 0xBB;
    for (int i = 0; i < 480; ++i) {
      // The phase runs from p × 480 + i, so the tone continues without a break from one packet to
      // the next.
      const auto v = static_cast<std::int16_t>(std::lround(32767.0 * 0.8 * std::sin(2 * std::numbers::pi * 1000.0 * (p * 480 + i) / 48000.0)));
      for (int ch = 0; ch < 2; ++ch) {
        d[24 + 4 * i + 2 * ch] = static_cast<std::uint8_t>(v & 0xff);
        d[25 + 4 * i + 2 * ch] = static_cast<std::uint8_t>((v >> 8) & 0xff);
      }
    }
    ASSERT_TRUE(tx->send_to(d, to).ok());
    // Sleeping until a running deadline keeps oversleeps from adding up, so the 300 packets take 3
    // s.
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  // One more second lets the player finish playing what is queued before it is stopped.
  std::this_thread::sleep_for(1000ms);
  stop->store(true);
  player.join();
  // Ending parec before the file is read lets it finish writing. pop_back keeps TearDown from
  // ending it a second time.
  end_child(recorder);
  children_.pop_back();

  std::ifstream in(recorded, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> left;
  // Each 4-byte frame gives its left sample, low byte first; a partial frame at the end is
  // ignored.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    left.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8));
  }
  // The loudest stretch of 0.5 s: the tone at half its level.
  ASSERT_GT(left.size(), 48000u) << "parec recorded too little";
  // Windows of 24000 samples (0.5 s, 500 whole cycles at 1 kHz), moved in steps of 4800. The file
  // also holds silence before and after the tone, so only the best window is compared: 0.8 ×
  // volume 0.5 = 0.4.
  double best = 0;
  for (std::size_t at = 0; at + 24000 <= left.size(); at += 4800) {
    std::vector<std::int16_t> part(left.begin() + at, left.begin() + at + 24000);
    best = std::max(best, tone_amplitude(part, 1000.0));
  }
  EXPECT_NEAR(best, 0.4, 0.03);
}

TEST_F(PulseTest, ReturnAudioSenderRecordsTheDefaultSinkAndFollowsTheSwitch) {
  KQ_NEEDS_PULSE();
  play_tone("kqtone_a", 1000.0, 0.5, "kq_play");
  auto rx = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
  ASSERT_TRUE(rx.ok());
  (void)rx->set_receive_timeout(3s);
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  ReturnAudioEnv env;
  // The setting is read on each call, so storing false switches the sender off while it runs.
  env.settings = [enabled] {
    AppConfig c = default_config();
    c.return_audio_enabled = enabled->load();
    return c;
  };
  const std::string target = rx->local_address()->to_string();
  env.return_target = [target] { return std::optional<std::string>(target); };
  env.open_capture = [] { return open_return_capture(); };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread sender([&] { return_audio_sender(stop, env); });

  std::vector<std::uint8_t> b(4096);
  std::vector<std::int16_t> left;
  for (int p = 1; p <= 250; ++p) {
    auto d = rx->receive_from(b);
    ASSERT_TRUE(d.ok()) << d.error_text();
    ASSERT_EQ(d->size, 1944u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "1RQK");
    EXPECT_EQ(b[4], 99);
    EXPECT_EQ(b[6], 2);
    // Sequence numbers are compared in their low 24 bits and must run 1, 2, 3… from the first
    // packet.
    EXPECT_EQ(static_cast<std::uint32_t>(b[8] | b[9] << 8 | b[10] << 16), static_cast<std::uint32_t>(p));
    // The first 150 packets (1.5 s) give the capture time to settle; the last 100 give 48000
    // samples.
    if (p > 150) {
      for (int i = 0; i < 480; ++i) left.push_back(static_cast<std::int16_t>(b[24 + 4 * i] | b[25 + 4 * i] << 8));
    }
  }
  EXPECT_NEAR(tone_amplitude(left, 1000.0), 0.5, 0.025);

  // Switched off: the packets stop (what was on its way may still come in).
  enabled->store(false);
  // Waits 600 ms, then drains whatever is still arriving with 50 ms timeouts until one read fails.
  // From then on, 800 ms must pass with no packet at all.
  std::this_thread::sleep_for(600ms);
  (void)rx->set_receive_timeout(50ms);
  while (rx->receive_from(b).ok()) {
  }
  (void)rx->set_receive_timeout(800ms);
  EXPECT_FALSE(rx->receive_from(b).ok());
  stop->store(true);
  sender.join();
}

TEST_F(PulseTest, DeviceRouteListsTheDaemonsSinksSourcesAndApplications) {
  KQ_NEEDS_PULSE();
  // A stream playing into kq_phones makes kqtone_a a sound-playing application, which the route
  // must list as the first process.
  play_tone("kqtone_a", 1000.0, 0.1, "kq_phones");
  std::this_thread::sleep_for(500ms);
  AppBackend backend{AppObjects{}};
  ApiRequest request;
  request.method = HttpMethod::Get;
  request.path = request.target = "/api/devices";
  const HttpAnswer answer = handle_http_request(request, backend, nullptr);
  ASSERT_EQ(answer.status, 200u);
  auto json = parse_json(answer.body);
  ASSERT_TRUE(json.ok()) << answer.body;
  EXPECT_EQ(to_json_compact(member(*json, "render")),
            R"([{"id":"kq_play","name":"KQ-Altavoces","is_default":true},{"id":"kq_phones","name":"KQ-Audifonos","is_default":false}])");
  EXPECT_EQ(to_json_compact(member(*json, "capture")), R"([{"id":"kq_mic","name":"KQ-Microfono","is_default":true}])");
  const JsonValue& processes = member(*json, "processes");
  ASSERT_TRUE(processes.is_array()) << answer.body;
  ASSERT_FALSE(processes.as_array().empty()) << answer.body;
  const JsonValue& first = processes.as_array().front();
  EXPECT_EQ(to_json_compact(member(first, "exe")), "\"kqtone_a\"");
  EXPECT_EQ(to_json_compact(member(first, "title")), "\"kqtone_a\"");
  EXPECT_EQ(to_json_compact(member(first, "active")), "true");
}

// A sound server that accepts the connection and never answers: the lists come back empty and
// an opening fails with its text instead of blocking the caller (the page's device request).
TEST(PulseHang, SilentServerDoesNotBlockTheCaller) {
  // This test uses no daemon. The listening socket never accepts or reads, so clients connect and
  // then wait for an answer that never comes.
  const fs::path dir = fs::temp_directory_path() / ("kq-pulse-hang-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "native").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sizeof − 1 together with the zeroed sockaddr_un keeps sun_path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_audio_endpoints(EndpointFlow::render).empty());
  auto opened = open_channel_source(AudioChannelKind::device_loopback, "");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error_text(), "PulseAudio: el servidor de sonido no responde");
  // Both calls must come back, the list empty and the opening failed with its text, well inside 60
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);  // two 3 s limits, with room

  // Clears PULSE_SERVER and removes the socket folder so later tests in the process do not connect
  // to it.
  unsetenv("PULSE_SERVER");
  close(listener);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
