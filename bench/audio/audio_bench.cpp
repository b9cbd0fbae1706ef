// CPU time per second of audio for one channel.
//  1. conversion: synthetic capture buffers (10 ms each) through the converter (with and
//     without resampling), the packetizer and a UDP send to a loopback receiver, as fast as
//     possible; CPU of the working thread divided by the seconds of audio handled.
//  2. capture (when PulseAudio is installed): the real channel thread recording a private
//     PulseAudio daemon's null sink while a tone plays into it, for a fixed wall-clock time;
//     CPU of the whole process (capture thread, PulseAudio client thread, receiver) divided
//     by the seconds of audio sent.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/channel_capture.h"
#include "audio/packetizer.h"
#include "audio/sample_convert.h"
#include "kq/net/socket.h"
#include "kq/proto/media.h"

using namespace kq;
using namespace std::chrono_literals;

namespace {

// This counts CPU time of the calling thread only.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User and system time are summed over every thread of the process.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A receiver on 127.0.0.1 that reads and counts datagrams until told to stop.
struct Sink {
  UdpSocket socket;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> packets{0};
  std::thread thread;
  Sink() {
    // Port 0 lets the system choose the port; the senders read it back through local_address().
    auto bound = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
    socket = std::move(*bound);
    (void)socket.set_receive_timeout(100ms);
    (void)socket.set_receive_buffer_size(4 << 20);
    thread = std::thread([this] {
      std::vector<std::uint8_t> b(4096);
      while (!stop) {
        // Only datagrams actually received are counted; timeouts are not.
        if (socket.receive_from(b)) ++packets;
      }
    });
  }
  ~Sink() {
    // stop must be set before the join, or the thread never leaves its loop.
    stop = true;
    thread.join();
  }
};

void conversion_case(const char* name, CaptureFormat format, double seconds) {
  Sink sink;
  const SocketAddress to = *sink.socket.local_address();
  auto out = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  // rate / 100 frames is 10 ms of audio, for example 480 frames at 48 kHz or 441 at 44.1 kHz.
  const std::uint32_t frames = format.rate / 100;
  std::vector<float> buffer(static_cast<std::size_t>(frames) * format.channels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < format.channels; ++c) {
      // This is a 1 kHz sine at half amplitude with the same value on every channel; the one 10 ms
      // block is reused for every pass.
      buffer[i * format.channels + c] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / format.rate));
    }
  }
  ChannelConverter converter(format);
  AudioPacketizer packetizer(kMagicAudio, 1);
  // There are 100 buffers per second of audio, so 300 s gives 30000 passes.
  const auto buffers = static_cast<int>(seconds * 100);
  const double cpu0 = thread_cpu_seconds();
  std::uint64_t sent = 0;
  for (int b = 0; b < buffers; ++b) {
    converter.convert(reinterpret_cast<const std::uint8_t*>(buffer.data()), frames, false, 0.8f, packetizer.pending());
    // flush returns how many packets it produced, which are summed as the packet count.
    sent += packetizer.flush([] { return std::uint64_t{0}; },
                             [&](std::span<const std::uint8_t> d) { (void)out->send_to(d, to); });
    (void)converter.take_peak();
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  // CPU seconds divided by audio seconds, times 1e6, gives microseconds of CPU per second of
  // audio.
  std::printf("| conversion | %s | %.1f s | %.1f us | %llu |\n", name, seconds, cpu / seconds * 1e6,
              static_cast<unsigned long long>(sent));
}

// The child sets the extra environment, points stdin, stdout and stderr at /dev/null and runs
// args[0] as a full path with no PATH search. If exec fails it exits with 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// SIGTERM is followed by waitpid so the child is reaped before the caller goes on.
void end(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

void capture_case(double seconds) {
  if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/pacat", X_OK) != 0) {
    std::printf("| capture | skipped: pulseaudio or pacat not installed | | | |\n");
    return;
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kq-audio-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string socket = (dir / "native").string();
  // A private HOME, runtime folder and server socket keep the daemon and its clients away from any
  // PulseAudio server of the user's session.
  std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(), "PULSE_SERVER=unix:" + socket};
  const pid_t daemon = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                              "-L", "module-null-sink sink_name=bench_sink"},
                             env);
  // The same variables are set in this process, so the capture's PulseAudio client connects to the
  // private daemon.
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  // This is a fixed wait for the daemon to come up; nothing checks that it is ready.
  std::this_thread::sleep_for(1500ms);
  {
    std::ofstream tone(dir / "tone.raw", std::ios::binary);
    // This writes 60 s of a 440 Hz tone as 16-bit stereo at 48 kHz, with each sample written twice
    // for left and right, 11,520,000 bytes in all.
    for (int i = 0; i < 48000 * 60; ++i) {
      const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
      tone.write(reinterpret_cast<const char*>(&v), 2);
      tone.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  const pid_t player = spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                              "--device=bench_sink", (dir / "tone.raw").string()},
                             env);
  std::this_thread::sleep_for(500ms);
  {
    Sink sink;
    const AudioChannelInfo channel{1, "bench", AudioChannelKind::device_loopback, "bench_sink", false, 1.0f};
    ChannelCaptureEnv cenv = program_channel_capture_env();
    // Replacing the channel list makes the capture see only this one channel.
    cenv.channels = [channel] { return std::vector<AudioChannelInfo>{channel}; };
    cenv.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    StopFlag stop;
    auto targets = std::make_shared<MediaTargets>(std::vector<SocketAddress>{*sink.socket.local_address()});
    std::thread t([&] { audio_channel_capture(channel, stop, targets, cenv); });
    // Packets and CPU time from the first second are left out of the measurement.
    std::this_thread::sleep_for(1s);  // settle
    const std::uint64_t p0 = sink.packets;
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = process_cpu_seconds() - cpu0;
    // Each packet is counted as 10 ms of audio.
    const double audio = static_cast<double>(sink.packets - p0) / 100.0;
    // stop has to be set before the join so the capture thread returns.
    stop.set();
    t.join();
    std::printf("| capture | PulseAudio null sink (44.1 kHz) -> 48 kHz | %.1f s | %.1f us | %llu |\n", audio,
                audio > 0 ? cpu / audio * 1e6 : 0.0, static_cast<unsigned long long>(sink.packets - p0));
  }
  // The player is stopped before the daemon it plays into.
  end(player);
  end(daemon);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::printf("| case | input | audio | CPU per second of audio | packets |\n|---|---|---|---|---|\n");
  // Conversion cases handle 30 times the given seconds of audio as fast as they can, while the
  // capture case runs for the given seconds of wall time.
  conversion_case("48 kHz float stereo (no resampling)", {48000, 2, 32, SampleType::ieee_float}, seconds * 30);
  conversion_case("44.1 kHz float stereo (resampled)", {44100, 2, 32, SampleType::ieee_float}, seconds * 30);
  conversion_case("44.1 kHz 16-bit mono (resampled)", {44100, 1, 16, SampleType::pcm}, seconds * 30);
  conversion_case("96 kHz 32-bit PCM 7.1 (resampled)", {96000, 8, 32, SampleType::pcm}, seconds * 30);
  capture_case(seconds);
  return 0;
}
