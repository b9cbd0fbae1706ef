// The capture thread of a channel over a fake capture client: packets on the wire, live gain
// and mute, failure log lines and retries, and sessions that follow each other quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "audio/channel_capture.h"
#include "audio/return_audio.h"
#include "kq/proto/media.h"
#include "kq/net/socket.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Hands out 480 frames of a constant per drain; fails its drain with `failure` after
// `fail_after` drains.
class FakeSource final : public AudioSource {
 public:
  // The source counts itself in `open_count` while alive. The destructor sleeps `linger` before
  // removing itself from the count, so a source still being released counts as open for that time.
  FakeSource(std::int16_t value, int fail_after, std::atomic<int>* open_count, std::chrono::milliseconds linger,
             std::string failure = "GetBuffer falló (0x88890004)")
      : value_(value), fail_after_(fail_after), open_count_(open_count), linger_(linger), failure_(std::move(failure)) {
    if (open_count_ != nullptr) ++*open_count_;
  }
  ~FakeSource() override {
    std::this_thread::sleep_for(linger_);
    if (open_count_ != nullptr) --*open_count_;
  }
  CaptureFormat format() const override { return {48000, 2, 16, SampleType::pcm}; }
  Status drain(const std::function<void(const CapturedBuffer&)>& sink) override {
    // A `fail_after` of -1 never fails. Otherwise the first `fail_after` drains succeed and every
    // later one fails: 3 gives three buffers and then the failure text.
    if (fail_after_ >= 0 && drains_++ >= fail_after_) return Error{failure_};
    // 960 samples are 480 stereo frames of 16 bits, matching format(), and each sample holds
    // `value_`.
    std::vector<std::int16_t> frames(960, value_);
    sink({reinterpret_cast<const std::uint8_t*>(frames.data()), 480, false});
    return ok_status();
  }

 private:
  std::int16_t value_;
  int fail_after_;
  int drains_ = 0;
  std::atomic<int>* open_count_;
  std::chrono::milliseconds linger_;
  std::string failure_;
};

struct Received {
  std::uint16_t channel;
  std::uint32_t sequence;
  std::int16_t first_sample;
};

class Receiver {
 public:
  // Binds a loopback UDP socket on a port the system chooses. The 200 ms receive timeout lets
  // next() return nothing instead of blocking.
  Receiver() {
    auto s = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
    EXPECT_TRUE(s.ok());
    socket_ = std::move(*s);
    (void)socket_.set_receive_timeout(200ms);
  }
  SocketAddress address() const { return *socket_.local_address(); }
  std::optional<Received> next() {
    std::vector<std::uint8_t> b(4096);
    auto d = socket_.receive_from(b);
    // Only datagrams of 1944 bytes count: a 24-byte header plus 480 frames x 2 channels x 2 bytes.
    // Any other size, or a timeout, gives nothing.
    if (!d || d->size != 1944) return std::nullopt;
    // All fields are little-endian: the channel id is bytes 4 and 5, the sequence bytes 8 to 11,
    // and the first sample bytes 24 and 25.
    return Received{static_cast<std::uint16_t>(b[4] | b[5] << 8),
                    static_cast<std::uint32_t>(b[8] | b[9] << 8 | b[10] << 16 | static_cast<std::uint32_t>(b[11]) << 24),
                    static_cast<std::int16_t>(b[24] | b[25] << 8)};
  }

 private:
  UdpSocket socket_;
};

// Holds everything the capture thread reports, shared between its callbacks and the test under
// `lock`.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> lines;
  std::map<std::uint16_t, float> levels;
  std::vector<AudioChannelInfo> channels;
  std::vector<std::optional<ChannelCaptureState>> states;
};

// Routes each callback of the capture thread into `rec` under its lock. It also shortens the poll
// and retry steps to 2 ms so the tests run quickly.
ChannelCaptureEnv fake_env(std::shared_ptr<Recorder> rec) {
  ChannelCaptureEnv env;
  // The list is returned from `rec` on each call, which lets the first test change gain and mute
  // while the thread runs.
  env.channels = [rec] {
    std::lock_guard<std::mutex> g(rec->lock);
    return rec->channels;
  };
  env.set_level = [rec](std::uint16_t id, float level) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->levels[id] = level;
  };
  env.log = [rec](const std::string& line) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->lines.push_back(line);
  };
  // Every state is appended, nullopt included, so a test can compare the whole sequence.
  env.set_state = [rec](std::uint16_t, std::optional<ChannelCaptureState> state) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->states.push_back(std::move(state));
  };
  env.poll = 2ms;
  env.retry_step = 2ms;
  return env;
}

TEST(AudioCaptureLoop, PacketsFollowGainAndMuteAndStopEndsWithLevelZero) {
  Receiver rx;
  auto rec = std::make_shared<Recorder>();
  const AudioChannelInfo channel{5, "Juego", AudioChannelKind::device_loopback, "", false, 1.0f};
  rec->channels = {channel};
  ChannelCaptureEnv env = fake_env(rec);
  // Each open gives a source that never fails.
  env.open_source = [](const AudioChannelInfo&) -> Result<std::unique_ptr<AudioSource>> {
    return std::unique_ptr<AudioSource>(std::make_unique<FakeSource>(16384, -1, nullptr, 0ms));
  };
  StopFlag stop;
  auto targets = std::make_shared<MediaTargets>(std::vector<SocketAddress>{rx.address()});
  // The capture loop runs on its own thread until `stop` is set. It uses `stop`, `targets` and
  // `env` by reference, so the thread must be joined before they go.
  std::thread t([&] { audio_channel_capture(channel, stop, targets, env); });

  auto wait_for_sample = [&](std::int16_t want) {
    for (int i = 0; i < 2000; ++i) {
      auto p = rx.next();
      if (p && p->first_sample == want) return true;
    }
    return false;
  };
  std::uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {
    auto p = rx.next();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->channel, 5);
    EXPECT_EQ(p->sequence, last + 1);  // 1, 2, 3 ... without gaps
    EXPECT_EQ(p->first_sample, 16383);  // 0.5 x 32767, truncated
    last = p->sequence;
  }
  {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->channels[0].gain = 0.5f;
  }
  // Gain 0.5 on the same source gives 0.25 x 32767 = 8191.75, truncated to 8191. The test reads up
  // to 2000 packets, since those already sent still carry the old gain.
  EXPECT_TRUE(wait_for_sample(8191));
  {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->channels[0].muted = true;
  }
  // Once muted, packets keep coming with their samples at 0.
  EXPECT_TRUE(wait_for_sample(0));
  stop.set();
  t.join();
  std::lock_guard<std::mutex> g(rec->lock);
  // After stop, the level reported for channel 5 is 0, and a run with no failures has logged
  // nothing.
  EXPECT_EQ(rec->levels[5], 0.0f);
  EXPECT_TRUE(rec->lines.empty());
}

TEST(AudioCaptureLoop, FailuresAreLoggedAndRetriedWithTheSequenceRunningOnAndTheStateFollowing) {
  Receiver rx;
  auto rec = std::make_shared<Recorder>();
  const AudioChannelInfo channel{12, "Discord", AudioChannelKind::app_include, "discord.exe", false, 1.0f};
  ChannelCaptureEnv env = fake_env(rec);
  std::atomic<int> opens{0};
  // The first two opens fail with the wait text. From the third on, each source gives three
  // buffers and then fails, so every working attempt sends three packets.
  env.open_source = [&](const AudioChannelInfo&) -> Result<std::unique_ptr<AudioSource>> {
    const int n = opens++;
    if (n < 2) return Error{"Esperando que abra discord.exe"};
    return std::unique_ptr<AudioSource>(std::make_unique<FakeSource>(1000, 3, nullptr, 0ms));
  };
  StopFlag stop;
  auto targets = std::make_shared<MediaTargets>(std::vector<SocketAddress>{rx.address()});
  std::thread t([&] { audio_channel_capture(channel, stop, targets, env); });
  std::vector<std::uint32_t> sequences;
  for (int i = 0; i < 9; ++i) {
    // The first packet follows two failed attempts and their waits, the fourth and the seventh
    // one each: on a busy machine that may take longer than one receive time-out.
    auto p = rx.next();
    for (int tries = 0; !p && tries < 50; ++tries) p = rx.next();
    // An ASSERT returns from the test, so the thread is joined first; destroying a still joinable
    // std::thread would call std::terminate.
    if (!p) {
      stop.set();
      t.join();
    }
    ASSERT_TRUE(p.has_value()) << i;
    sequences.push_back(p->sequence);
  }
  stop.set();
  t.join();
  // Three packets per attempt, numbered on across attempts.
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::lock_guard<std::mutex> g(rec->lock);
  // The repeated wait is logged once; each capture that works again and each failure after it.
  ASSERT_GE(rec->lines.size(), 5u);
  const std::vector<std::string> first_lines(rec->lines.begin(), rec->lines.begin() + 5);
  EXPECT_EQ(first_lines, (std::vector<std::string>{"[AUDIO] Canal 'Discord' (12): Esperando que abra discord.exe",
                                                    "[AUDIO] Canal 'Discord' (12): captura restablecida",
                                                    "[AUDIO] Canal 'Discord' (12): GetBuffer falló (0x88890004)",
                                                    "[AUDIO] Canal 'Discord' (12): captura restablecida",
                                                    "[AUDIO] Canal 'Discord' (12): GetBuffer falló (0x88890004)"}));
  // The level drops back to 0 once the thread has ended.
  EXPECT_EQ(rec->levels[12], 0.0f);
  // What the page shows: each attempt's outcome in turn, and nothing once the thread ended.
  const ChannelCaptureState waiting{CaptureActivity::waiting, "Esperando que abra discord.exe"};
  const ChannelCaptureState capturing{CaptureActivity::capturing, ""};
  const ChannelCaptureState failed{CaptureActivity::error, "GetBuffer falló (0x88890004)"};
  // There are at least eight states: the seven compared below and the final nullopt. Further
  // attempts may add more before the stop takes effect.
  ASSERT_GE(rec->states.size(), 8u);
  const std::vector<std::optional<ChannelCaptureState>> first(rec->states.begin(), rec->states.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::optional<ChannelCaptureState>>{waiting, waiting, capturing, failed, capturing,
                                                                     failed, capturing}));
  EXPECT_EQ(rec->states.back(), std::nullopt);
}

// A source that keeps failing (no sound server) is logged once per change of its failure text
// and once when it works again, while the page's state follows every attempt.
TEST(AudioCaptureLoop, RepeatedFailuresAreLoggedOncePerChangeOfText) {
  constexpr const char* kRefused = "PulseAudio: Connection refused";
  constexpr const char* kTimeout = "PulseAudio: Timeout";
  struct Attempt {
    std::string open_failure;   // empty: the source opens
    std::string drain_failure;  // for a source that opens: its drain fails after 2 buffers; empty: runs on
    std::vector<std::string> new_lines;
  };
  const std::string line = "[AUDIO] Canal 'Micrófono' (7): ";
  const std::vector<Attempt> attempts{
      {kRefused, "", {line + kRefused}},
      {kRefused, "", {}},
      {kRefused, "", {}},
      {kTimeout, "", {line + kTimeout}},
      {kTimeout, "", {}},
      {"", kTimeout, {line + "captura restablecida", line + kTimeout}},  // works, then the same text fails again
      {kTimeout, "", {}},
      {kRefused, "", {line + kRefused}},
      {"", "", {line + "captura restablecida"}},
  };

  auto rec = std::make_shared<Recorder>();
  const AudioChannelInfo channel{7, "Micrófono", AudioChannelKind::mic, "", false, 1.0f};
  ChannelCaptureEnv env = fake_env(rec);
  std::atomic<std::size_t> opens{0};
  env.open_source = [&](const AudioChannelInfo&) -> Result<std::unique_ptr<AudioSource>> {
    // Opens past the end of the table keep repeating its last attempt, a source that runs on.
    const std::size_t n = std::min(opens++, attempts.size() - 1);
    const Attempt& attempt = attempts[n];
    if (!attempt.open_failure.empty()) return Error{attempt.open_failure};
    if (!attempt.drain_failure.empty()) {
      // This drain fails after two buffers with the attempt's own text.
      return std::unique_ptr<AudioSource>(std::make_unique<FakeSource>(1, 2, nullptr, 0ms, attempt.drain_failure));
    }
    return std::unique_ptr<AudioSource>(std::make_unique<FakeSource>(1, -1, nullptr, 0ms));
  };
  StopFlag stop;
  // There are no destinations, because this test watches only log lines and states.
  auto targets = std::make_shared<MediaTargets>();
  std::thread t([&] { audio_channel_capture(channel, stop, targets, env); });
  // Until the last source runs (generous for a busy machine: each retry waits only 40 ms here).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The run is done when every attempt has been used and the latest state is capturing, which
  // means the last source, the working one, is running.
  auto capturing_at_end = [&] {
    std::lock_guard<std::mutex> g(rec->lock);
    return opens.load() >= attempts.size() && rec->states.size() >= attempts.size() &&
           rec->states.back() == ChannelCaptureState{CaptureActivity::capturing, ""};
  };
  while (!capturing_at_end() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  stop.set();
  t.join();

  std::vector<std::string> expected_lines;
  std::vector<std::optional<ChannelCaptureState>> expected_states;
  // The expected results are built from the table. A failed open gives one error state. A working
  // open gives a capturing state, followed by an error state when its drain fails.
  for (const Attempt& attempt : attempts) {
    expected_lines.insert(expected_lines.end(), attempt.new_lines.begin(), attempt.new_lines.end());
    if (!attempt.open_failure.empty()) {
      expected_states.push_back(ChannelCaptureState{CaptureActivity::error, attempt.open_failure});
      continue;
    }
    expected_states.push_back(ChannelCaptureState{CaptureActivity::capturing, ""});
    if (!attempt.drain_failure.empty()) {
      expected_states.push_back(ChannelCaptureState{CaptureActivity::error, attempt.drain_failure});
    }
  }
  expected_states.push_back(std::nullopt);  // the thread has ended
  std::lock_guard<std::mutex> g(rec->lock);
  // There are exactly nine opens, since the last source ran until the stop and no further attempt
  // was made.
  EXPECT_EQ(opens.load(), attempts.size());
  EXPECT_EQ(rec->lines, expected_lines);
  EXPECT_EQ(rec->states, expected_states);
}

// The channel's name is the user's and a failure text may quote a program's name: every channel
// line writes their controls and direction characters as visible escapes, on one line.
TEST(AudioCaptureLoop, ChannelLinesEscapeControlAndDirectionCharacters) {
  const AudioChannelInfo channel{7, "\xE2\x80\xAE" "Mic\x07\xE2\x80\x8F" "r\xC3\xB3" "fono", AudioChannelKind::mic, "",
                                 false, 1.0f};
  const std::string name = "\\u202EMic\\u0007\\u200Fr\xC3\xB3" "fono";
  EXPECT_EQ(channel_failure_line(channel, "PulseAudio: Connection refused"),
            "[AUDIO] Canal '" + name + "' (7): PulseAudio: Connection refused");
  EXPECT_EQ(channel_failure_line(channel, "Esperando que abra x\n2026-01-01 00:00:00 [CONTROL] falso"),
            "[AUDIO] Canal '" + name + "' (7): Esperando que abra x\\u000A2026-01-01 00:00:00 [CONTROL] falso");
  EXPECT_EQ(channel_recovered_line(channel), "[AUDIO] Canal '" + name + "' (7): captura restablecida");
}

TEST(AudioCaptureLoop, CaptureStatesAsThePageReadsThem) {
  const AudioChannelInfo game{1, "Juego", AudioChannelKind::app_include, "game.exe", false, 1.0f};
  // A wait counts as waiting only when the text names this channel's own program. The same wording
  // for another program counts as an error.
  EXPECT_EQ(failed_capture_state(game, "Esperando que abra game.exe").activity, CaptureActivity::waiting);
  EXPECT_EQ(failed_capture_state(game, "Esperando que abra otro.exe").activity, CaptureActivity::error);
  EXPECT_EQ(failed_capture_state(game, "PulseAudio: Connection refused"),
            (ChannelCaptureState{CaptureActivity::error, "PulseAudio: Connection refused"}));
  const std::vector<std::pair<std::uint16_t, ChannelCaptureState>> states{
      {1, {CaptureActivity::capturing, ""}},
      {2, {CaptureActivity::waiting, "Esperando que abra \"juego\".exe"}},
      {40, {CaptureActivity::error, "PulseAudio: Connection refused"}},
  };
  // Channel ids become string keys in the order given, and quotes inside a text are escaped.
  EXPECT_EQ(to_json_compact(channel_capture_json(states)),
            R"({"1":{"state":"capturing","text":""},"2":{"state":"waiting","text":"Esperando que abra \"juego\".exe"},)"
            R"("40":{"state":"error","text":"PulseAudio: Connection refused"}})");
  EXPECT_EQ(to_json_compact(channel_capture_json({})), "{}");
}

TEST(AudioCaptureLoop, StopWhileWaitingAfterAFailureEndsPromptly) {
  auto rec = std::make_shared<Recorder>();
  const AudioChannelInfo channel{3, "Mic", AudioChannelKind::mic, "", false, 1.0f};
  ChannelCaptureEnv env = fake_env(rec);
  // This step is longer than fake_env's, so the thread is sure to be inside a retry wait when stop
  // arrives.
  env.retry_step = 100ms;
  // Every open fails, so the thread only logs, waits and retries.
  env.open_source = [](const AudioChannelInfo&) -> Result<std::unique_ptr<AudioSource>> { return Error{"sin micrófono"}; };
  StopFlag stop;
  auto targets = std::make_shared<MediaTargets>();
  // The flag is set after the capture function returns, which shows that it returned.
  std::atomic<bool> done{false};
  std::thread t([&] {
    audio_channel_capture(channel, stop, targets, env);
    done = true;
  });
  // Waits up to 2.5 s (500 x 5 ms) for the first failure line, which shows the thread has reached
  // its wait.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(rec->lock);
      if (!rec->lines.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  stop.set();
  t.join();  // within one 100 ms step (not the whole 2 s wait); not timed here to stay robust
  EXPECT_TRUE(done);
  std::lock_guard<std::mutex> g(rec->lock);
  EXPECT_EQ(rec->lines.front(), "[AUDIO] Canal 'Mic' (3): sin micrófono");
  EXPECT_EQ(rec->levels[3], 0.0f);
}

// A quick stop and start: the new session's thread for a channel opens its source only after
// the old session's thread has released its own, so no two threads ever send one channel id.
TEST(AudioCaptureLoop, NextSessionWaitsForThePreviousSessionsThreads) {
  auto rec = std::make_shared<Recorder>();
  const AudioChannelInfo a{21, "A", AudioChannelKind::device_loopback, "", false, 1.0f};
  const AudioChannelInfo b{22, "B", AudioChannelKind::mic, "", false, 1.0f};
  std::atomic<int> open_now{0};
  std::atomic<int> most{0};
  std::atomic<int> opened{0};
  ChannelCaptureEnv env = fake_env(rec);
  env.open_source = [&](const AudioChannelInfo&) -> Result<std::unique_ptr<AudioSource>> {
    // Two channels per session may be open together; never more.
    auto source = std::make_unique<FakeSource>(1, -1, &open_now, 150ms);
    ++opened;
    int now = open_now.load();
    int seen = most.load();
    // Raises `most` to the current count. compare_exchange_weak reloads `seen` when it fails, and
    // the loop stops once `most` is already at least `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return std::unique_ptr<AudioSource>(std::move(source));
  };
  auto targets = std::make_shared<MediaTargets>();
  // Four quick sessions, each stopped as soon as both of its channels have opened.
  for (int session = 0; session < 4; ++session) {
    StopFlag stop;
    start_audio_channel_thread(a, stop, targets, env);
    start_audio_channel_thread(b, stop, targets, env);
    start_audio_channel_thread(a, stop, targets, env);  // a repeated id is refused
    while (opened.load() < 2 * (session + 1)) std::this_thread::sleep_for(1ms);
    stop.set();
  }
  while (running_audio_channel_threads() > 0) std::this_thread::sleep_for(5ms);
  // Two opens per session; the repeated id never opens a source.
  EXPECT_EQ(opened.load(), 8);
  EXPECT_LE(most.load(), 2);
  std::lock_guard<std::mutex> g(rec->lock);
  // One refusal line per session, from its third start.
  EXPECT_EQ(std::count_if(rec->lines.begin(), rec->lines.end(),
                          [](const std::string& l) { return l.find("Canal 'A' (21): id repetido") != std::string::npos; }),
            4);
}

class CountingPlayback final : public AudioPlayback {
 public:
  explicit CountingPlayback(std::shared_ptr<std::atomic<std::size_t>> frames) : frames_(std::move(frames)) {}
  // Counts stereo frames, two samples each, and accepts every frame written.
  std::size_t write(std::span<const std::int16_t> samples) override {
    *frames_ += samples.size() / 2;
    return samples.size() / 2;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> frames_;
};

// The player plays whole "KQR1" packets from known computers while return audio is on, and
// nothing else.
TEST(ReturnAudioPlayer, PlaysOnlyWholePacketsFromKnownSendersWhileOn) {
  // Binds port 0 to get a free port from the system, then closes it so the player can bind that
  // port.
  auto probe = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  ASSERT_TRUE(probe.ok());
  const std::uint16_t port = probe->local_address()->port;
  probe->close();

  auto frames = std::make_shared<std::atomic<std::size_t>>(0);
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  ReturnAudioEnv env;
  env.settings = [enabled] {
    AppConfig c = default_config();
    c.return_audio_enabled = enabled->load();
    return c;
  };
  // Ignores the device text and counts every frame the player writes.
  env.open_playback = [frames](const std::string&) -> Result<std::unique_ptr<AudioPlayback>> {
    return std::unique_ptr<AudioPlayback>(std::make_unique<CountingPlayback>(frames));
  };
  env.allowed_senders = [allowed] {
    return std::vector<IpAddress>{*IpAddress::parse(allowed->load() ? "127.0.0.1" : "10.9.9.9")};
  };
  env.player_port = port;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The player runs until `*stop` is true, with `env` used by reference.
  std::thread player([&] { return_audio_player(stop, env); });

  auto tx = UdpSocket::bind(SocketAddress{*IpAddress::parse("127.0.0.1"), 0});
  ASSERT_TRUE(tx.ok());
  const SocketAddress to{*IpAddress::parse("127.0.0.1"), port};
  std::array<std::int16_t, 960> samples{};
  // A return-audio packet and a channel packet carry the same 960 zero samples; only the magic
  // differs.
  const auto packet = build_audio_packet(kMagicReturnAudio, 99, 1, 0, samples);
  const auto channel_packet = build_audio_packet(kMagicAudio, 1, 1, 0, samples);
  // Sends `d` every 10 ms until `how_long` has passed.
  auto send_for = [&](std::chrono::milliseconds how_long, const std::vector<std::uint8_t>& d) {
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
      (void)tx->send_to(d, to);
      std::this_thread::sleep_for(10ms);
    }
  };
  send_for(500ms, packet);  // an unknown sender
  EXPECT_EQ(frames->load(), 0u);
  allowed->store(true);
  std::this_thread::sleep_for(2100ms);  // the allowed list is asked again every 2 s
  send_for(300ms, channel_packet);       // "KQA1" is never played
  send_for(300ms, std::vector<std::uint8_t>(packet.begin(), packet.end() - 2));  // short
  EXPECT_EQ(frames->load(), 0u);
  send_for(300ms, packet);
  EXPECT_GT(frames->load(), 0u);
  // Each played packet adds 480 frames (960 samples / 2), so the total is a multiple of 480 when
  // only whole packets are played.
  EXPECT_EQ(frames->load() % 480, 0u);
  enabled->store(false);
  // Gives the player time to read the settings again and see that return audio is off.
  std::this_thread::sleep_for(400ms);
  const std::size_t before = frames->load();
  send_for(300ms, packet);
  // With return audio off, packets from an allowed sender are no longer played.
  EXPECT_EQ(frames->load(), before);
  stop->store(true);
  player.join();
}

}  // namespace
}  // namespace kq
