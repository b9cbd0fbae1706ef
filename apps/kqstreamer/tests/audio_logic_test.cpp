// Audio without sound hardware: sample reading and conversion, the resampler, gain and mute,
// the meters, the packet layout, return-audio datagrams and volume, the device and application
// lists, the target search, the activation hand-over and the stream mixer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>

#include "audio/audio_devices.h"
#include "audio/channel_capture.h"
#include "audio/one_shot.h"
#include "audio/packetizer.h"
#include "audio/return_audio.h"
#include "audio/sample_convert.h"
#include "audio/stream_mixer.h"
#include "kq/proto/media.h"
#include "audio/channel_levels.h"

namespace kq {
namespace {

// Splits v into its low n bytes, least significant first, so le_bytes(0x4000, 2) gives {0x00,
// 0x40}; bits above byte n are dropped.
std::vector<std::uint8_t> le_bytes(std::uint64_t v, int n) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// Copies the float's bit pattern into an integer instead of converting its value, then emits those
// four bytes little-endian. This lets the float cases feed read_sample the raw bytes it expects.
std::vector<std::uint8_t> float_bytes(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return le_bytes(u, 4);
}

TEST(AudioConvert, SamplesAreReadByWidthAndType) {
  const CaptureFormat pcm16{48000, 2, 16, SampleType::pcm};
  const CaptureFormat pcm24{48000, 2, 24, SampleType::pcm};
  const CaptureFormat pcm32{48000, 2, 32, SampleType::pcm};
  const CaptureFormat f32{48000, 2, 32, SampleType::ieee_float};
  const CaptureFormat pcm8{48000, 2, 8, SampleType::pcm};
  struct Case {
    std::vector<std::uint8_t> bytes;
    CaptureFormat format;
    float want;
  } cases[] = {
      {le_bytes(0x4000, 2), pcm16, 0.5f},
      {le_bytes(0x8000, 2), pcm16, -1.0f},
      {le_bytes(0xC00000, 3), pcm24, -0.5f},
      {le_bytes(0x400000, 3), pcm24, 0.5f},
      // 32-bit integer PCM: 0x40000000 is one half, not the float 2.0 of the same bits.
      {le_bytes(0x40000000, 4), pcm32, 0.5f},
      {le_bytes(0x80000000, 4), pcm32, -1.0f},
      {float_bytes(0.25f), f32, 0.25f},
      {float_bytes(-3.0f), f32, -3.0f},
      {float_bytes(std::numeric_limits<float>::quiet_NaN()), f32, 0.0f},
      {float_bytes(std::numeric_limits<float>::infinity()), f32, 0.0f},
      {le_bytes(0x7f, 1), pcm8, 0.0f},
  };
  // The integer cases are read as a fraction of full scale: 0x4000 is 16384 / 32768 = 0.5, and
  // 0xC00000 is -4194304 / 8388608 = -0.5. Float samples pass through, even outside [-1, 1], but
  // NaN and infinity come back as 0. The 8-bit case is also expected to read as 0.
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(read_sample(c.bytes.data(), c.format), c.want) << c.format.bits;
  }
}

TEST(AudioConvert, WaveFormatTypeComesFromTheSubFormat) {
  struct Case {
    std::uint16_t tag;
    std::uint32_t sub;
    SampleType want;
  } cases[] = {{1, 0, SampleType::pcm}, {3, 0, SampleType::ieee_float},
               {0xFFFE, 1, SampleType::pcm}, {0xFFFE, 3, SampleType::ieee_float}};
  for (const Case& c : cases) {
    // Tags 1 and 3 decide the type directly; for tag 0xFFFE the sub value (1 or 3) decides it
    // instead. The rate passes through unchanged either way.
    const CaptureFormat f = capture_format_from_wave(c.tag, 2, 44100, 32, c.sub);
    EXPECT_EQ(f.type, c.want) << c.tag << "/" << c.sub;
    EXPECT_EQ(f.rate, 44100u);
  }
  // A channel count of 0 comes back as 1.
  EXPECT_EQ(capture_format_from_wave(1, 0, 48000, 16, 0).channels, 1);
}

TEST(AudioConvert, FloatToSixteenBitsClampsAndZeroesNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t want;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {2.5f, 32767}, {-7.0f, -32767}, {0.5f, 16383},
               {-0.5f, -16383}, {1e-6f, 0},     {nan, 0},      {inf, 0},        {-inf, 0}};
  // Scaling is by 32767 with truncation toward zero, so 0.5 gives 16383 (16383.5 cut down) and
  // -1.0 gives -32767, not -32768. Anything past ±1 clamps to ±32767, and non-finite input gives
  // 0.
  for (const Case& c : cases) EXPECT_EQ(float_to_i16(c.in), c.want) << c.in;
}

// Copies the floats' host-order bytes unchanged to build a 32-bit float capture buffer.
std::vector<std::uint8_t> f32_frames(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(AudioConvert, ChannelLayoutsSilenceAndGain) {
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::vector<float> in;
    bool silent;
    float gain;
    std::vector<std::int16_t> want;
    float peak;
  } cases[] = {
      {"stereo passes frame for frame", 2, {0.5f, -0.25f, 0.0f, 1.0f}, false, 1.0f, {16383, -8191, 0, 32767}, 1.0f},
      {"mono goes to both sides", 1, {0.5f, -0.5f}, false, 1.0f, {16383, 16383, -16383, -16383}, 0.5f},
      {"5.1 keeps the first two", 6, {0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f}, false, 1.0f, {3276, 6553}, 0.2f},
      {"silent frames still count", 2, {0.5f, 0.5f, 0.5f, 0.5f}, true, 1.0f, {0, 0, 0, 0}, 0.0f},
      {"muted", 2, {0.5f, 0.5f}, false, 0.0f, {0, 0}, 0.0f},
      {"gain 2 clips, meter above 1", 2, {0.75f, -0.75f}, false, 2.0f, {32767, -32767}, 1.5f},
      {"half gain", 2, {0.5f, -1.0f}, false, 0.5f, {8191, -16383}, 0.5f},
      {"not finite counts as 0", 2, {std::numeric_limits<float>::quiet_NaN(), 0.5f}, false, 1.0f, {0, 16383}, 0.5f},
  };
  // Every case reads 32-bit float input and writes interleaved 16-bit stereo. In the 5.1 case only
  // the first two channels are used: 0.1 * 32767 = 3276.7 becomes 3276, and the peak is 0.2
  // because the 0.9 channels are ignored. The peak is measured after gain but before clipping, so
  // 0.75 at gain 2 reads 1.5.
  for (const Case& c : cases) {
    ChannelConverter converter({48000, c.channels, 32, SampleType::ieee_float});
    const auto bytes = f32_frames(c.in);
    std::vector<std::int16_t> out;
    const auto frames = static_cast<std::uint32_t>(c.in.size() / c.channels);
    // A silent buffer is passed as nullptr. The converter must still emit zeros for every frame,
    // not skip them.
    converter.convert(c.silent ? nullptr : bytes.data(), frames, c.silent, c.gain, out);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_FLOAT_EQ(converter.take_peak(), c.peak) << c.what;
    // take_peak resets the meter, so a second read with no new input gives 0.
    EXPECT_EQ(converter.take_peak(), 0.0f) << c.what;
  }
}

// A 44.1 kHz sine fed in uneven buffers comes out at 48 kHz: 48,000 frames per second of input
// (the fraction carried across buffers) at the same frequency and level.
TEST(AudioConvert, ResamplerKeepsRateFrequencyAndLevel) {
  const double freq = 1000.0;
  const std::uint32_t in_rate = 44100;
  ChannelConverter converter({in_rate, 2, 16, SampleType::pcm});
  std::vector<std::int16_t> out;
  std::uint32_t done = 0;
  // These uneven sizes, including a single frame, add up to 2102 per cycle. They are reused in
  // turn, so buffer edges fall at varying phases of the sine.
  const std::uint32_t sizes[] = {441, 100, 1, 37, 1000, 523};
  for (int b = 0; done < in_rate; ++b) {
    // The last buffer is cut short so exactly one second (44100 frames) goes in.
    const std::uint32_t n = std::min(sizes[b % 6], in_rate - done);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(done + i) / in_rate;
      // The amplitude of 16384 is half scale, which leaves headroom so rounding or interpolation
      // cannot clip.
      const auto s = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2 * std::numbers::pi * freq * t)));
      for (int ch = 0; ch < 2; ++ch) {
        const auto more = le_bytes(static_cast<std::uint16_t>(s), 2);
        bytes.insert(bytes.end(), more.begin(), more.end());
      }
    }
    converter.convert(bytes.data(), n, false, 1.0f, out);
    done += n;
  }
  const std::size_t frames = out.size() / 2;
  // One second at 44100 in should give 48000 out; the ±2 slack allows for the fractional position
  // left over at the end.
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 2.0);
  // Oracle: the output frame k sits at time k / 48000; compare with the ideal sine there.
  // The last frame of a buffer is held rather than interpolated towards the next buffer, so
  // single frames at buffer edges may be off by up to one input step; overall the error is small.
  double error_energy = 0, signal_energy = 0;
  int crossings = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    // The ideal amplitude is 16384 * 32767 / 32768 because reading divides by 32768 and writing
    // multiplies by 32767, so a full round trip shrinks values slightly.
    const double ideal = 16384.0 * 32767.0 / 32768.0 * std::sin(2 * std::numbers::pi * freq * k / 48000.0);
    error_energy += (out[2 * k] - ideal) * (out[2 * k] - ideal);
    signal_energy += ideal * ideal;
    // Both input channels carry the same sample, so both output channels must match frame for
    // frame.
    ASSERT_EQ(out[2 * k], out[2 * k + 1]);
    // A sign change between neighbouring left samples counts as a zero crossing; a 1 kHz sine has
    // two per cycle.
    if (k > 0 && (out[2 * k - 2] < 0) != (out[2 * k] < 0)) ++crossings;
  }
  // The ratio is RMS error over RMS signal; below 0.02 means under 2 % error across the whole
  // second.
  EXPECT_LT(std::sqrt(error_energy / signal_energy), 0.02);
  EXPECT_NEAR(crossings, 2000, 4);  // 1 kHz for one second
}

TEST(AudioConvert, ChannelLevelsAreClamped) {
  // Levels are kept in shared state that channel_levels() reads back. Ids 901 to 903 are used
  // nowhere else in this file, and values are clamped into [0, 1].
  set_channel_level(901, 1.7f);
  set_channel_level(902, -0.2f);
  set_channel_level(903, 0.25f);
  std::map<std::uint16_t, float> got;
  for (auto [id, level] : channel_levels()) got[id] = level;
  EXPECT_EQ(got[901], 1.0f);
  EXPECT_EQ(got[902], 0.0f);
  EXPECT_EQ(got[903], 0.25f);
}

TEST(AudioConvert, GainAndMuteComeFromTheCurrentList) {
  AudioChannelInfo own{7, "Juego", AudioChannelKind::app_include, "game.exe", false, 0.8f};
  AudioChannelInfo listed = own;
  listed.gain = 0.5f;
  AudioChannelInfo muted = own;
  muted.muted = true;
  AudioChannelInfo other = own;
  other.id = 8;
  other.gain = 3.0f;
  // The gain comes from the first entry in the list whose id matches own. A muted match gives 0,
  // and with no match the gain stored in own (0.8) is used.
  EXPECT_FLOAT_EQ(effective_gain(own, {other, listed}), 0.5f);
  EXPECT_FLOAT_EQ(effective_gain(own, {muted}), 0.0f);
  EXPECT_FLOAT_EQ(effective_gain(own, {other}), 0.8f);
  EXPECT_FLOAT_EQ(effective_gain(own, {listed, muted}), 0.5f);  // the first entry with the id
}

// The datagram read back by hand: magic bytes "1AQK", channel, count 2, reserved 0, sequence,
// 48000, time stamp, samples.
TEST(AudioPacketizer, TenMillisecondPacketsWithSequenceAndTimestamp) {
  // 0x0102 is the channel value and shows up little-endian at bytes 4 and 5.
  AudioPacketizer packetizer(kMagicAudio, 0x0102);
  // 2500 samples hold two full packets of 960 interleaved samples (480 stereo frames, 10 ms at
  // 48000 Hz), with 580 left over.
  for (int i = 0; i < 2500; ++i) packetizer.pending().push_back(static_cast<std::int16_t>(i - 1000));
  std::vector<std::vector<std::uint8_t>> sent;
  std::uint64_t clock = 5000000123;
  // The clock is called once per packet, so packet p carries 5000000123 + p. flush returns how
  // many datagrams it sent.
  const auto count = packetizer.flush([&] { return clock++; },
                                      [&](std::span<const std::uint8_t> d) { sent.emplace_back(d.begin(), d.end()); });
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(sent.size(), 2u);
  auto u32 = [](const std::vector<std::uint8_t>& b, int at) {
    // The top byte is widened to uint32 before shifting by 24, because a promoted int shifted into
    // its sign bit would overflow.
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  for (int p = 0; p < 2; ++p) {
    const auto& d = sent[p];
    // 24 header bytes plus 960 samples of 2 bytes each gives 1944.
    ASSERT_EQ(d.size(), 1944u);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "1AQK");
    EXPECT_EQ(d[4], 0x02);
    EXPECT_EQ(d[5], 0x01);
    EXPECT_EQ(d[6], 2);
    EXPECT_EQ(d[7], 0);
    // The sequence starts at 1 and goes up by one for each datagram.
    EXPECT_EQ(u32(d, 8), static_cast<std::uint32_t>(p + 1));
    EXPECT_EQ(u32(d, 12), 48000u);
    EXPECT_EQ(u32(d, 16) | static_cast<std::uint64_t>(u32(d, 20)) << 32, 5000000123ull + p);
    // Every 97th sample is checked: sample s of packet p is pushed value p * 960 + s - 1000.
    for (int s = 0; s < 960; s += 97) {
      const auto v = static_cast<std::int16_t>(d[24 + 2 * s] | d[25 + 2 * s] << 8);
      EXPECT_EQ(v, p * 960 + s - 1000);
    }
  }
  // 2500 - 2 * 960 = 580 samples, too few for a packet, stay pending.
  EXPECT_EQ(packetizer.pending_samples(), 580u);
  packetizer.clear_pending();
  EXPECT_EQ(packetizer.pending_samples(), 0u);
  EXPECT_EQ(packetizer.sequence(), 2u);  // a new attempt continues the numbers
}

TEST(ReturnAudio, OnlyWholeReturnPacketsArePlayed) {
  auto datagram = [](const char* magic, std::size_t size) {
    std::vector<std::uint8_t> d(size, 0);
    // The magic text is written reversed, so the datagram's first bytes read the same way as the
    // packetizer's header. A size under 4 writes only the bytes that fit.
    for (int i = 0; i < 4 && static_cast<std::size_t>(i) < size; ++i) d[i] = static_cast<std::uint8_t>(magic[3 - i]);
    // Each sample from byte 24 on is 0x34, 0x12, which reads as 0x1234 little-endian.
    for (std::size_t i = 24; i + 1 < size; i += 2) {
      d[i] = 0x34;
      d[i + 1] = 0x12;
    }
    return d;
  };
  struct Case {
    const char* magic;
    std::size_t size;
    bool played;
  } cases[] = {{"KQR1", 1944, true}, {"KQR1", 23, false}, {"KQR1", 25, false}, {"KQR1", 1943, false},
               {"KQR1", 1946, false}, {"KQR1", 4096, false}, {"KQA1", 1944, false}, {"KQV1", 1944, false},
               {"KQR1", 0, false}};
  // Only a return-audio magic with exactly 1944 bytes (a 24-byte header and 960 samples) is
  // played. Short, long or off-by-one sizes, and the other two magics, are all refused.
  for (const Case& c : cases) {
    const auto d = datagram(c.magic, c.size);
    auto samples = return_audio_samples(d);
    EXPECT_EQ(samples.has_value(), c.played) << c.magic << " " << c.size;
    if (samples) {
      EXPECT_EQ(samples->size(), 960u);
      EXPECT_EQ(samples->front(), 0x1234);
    }
  }
}

TEST(ReturnAudio, VolumeTable) {
  struct Case {
    float volume;
    std::int16_t in, want;
  } cases[] = {{1.01f, 30000, 30000}, {0.99f, -5, -5}, {1.5f, 30000, 32767}, {1.5f, -30000, -32768},
               {0.5f, -3, -1},       {0.5f, 3, 1},     {5.0f, 1000, 2000},  {-1.0f, 1000, 0},
               {0.0f, -32768, 0}};
  // Volumes within about 1 % of unity leave samples alone, and volume is capped at 2, so 5.0
  // doubles 1000 to 2000. Negative volume acts as 0. Products are truncated toward zero (0.5 * -3
  // gives -1) and clamped to the full int16 range, so -45000 becomes -32768.
  for (const Case& c : cases) {
    std::vector<std::int16_t> s{c.in};
    apply_return_volume(s, c.volume);
    EXPECT_EQ(s[0], c.want) << c.volume << " " << c.in;
  }
}

TEST(ReturnAudio, DestinationTable) {
  struct Case {
    std::optional<std::string> target;
    std::string peer;
    std::optional<std::string> want;
  } cases[] = {{std::string("192.168.1.20:47923"), "10.0.0.1", "192.168.1.20:47923"},
               {std::nullopt, "10.0.0.1", "10.0.0.1:47923"},
               {std::nullopt, "", std::nullopt},
               {std::nullopt, "equipo.local", std::nullopt},
               {std::string("nonsense"), "10.0.0.1", std::nullopt}};
  for (const Case& c : cases) {
    // An explicit target wins, and an unparsable target gives nullopt rather than falling back to
    // the peer. Otherwise the peer must be a literal IP address; it gets the default port 47923,
    // while an empty peer or a host name gives nothing.
    auto got = return_audio_destination(c.target, c.peer, 47923);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.want) << c.peer;
  }
}

TEST(ReturnAudio, KnownPeerAddresses) {
  // The expected order is: the primary address, then the listed strings, then the socket addresses
  // without their ports, then the target's IP. Invalid or empty strings and repeats of an address
  // already added are dropped.
  const auto got = known_peer_addresses(
      "192.168.1.5", {"192.168.1.7", "bad", "192.168.1.5", ""},
      {SocketAddress{*IpAddress::parse("10.0.0.2"), 47922}}, std::string("10.0.0.3:47923"));
  std::vector<std::string> texts;
  for (const auto& ip : got) texts.push_back(ip.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.5", "192.168.1.7", "10.0.0.2", "10.0.0.3"}));
  EXPECT_TRUE(known_peer_addresses("", {}, {}, std::nullopt).empty());
}

// ---- Lists ----

std::vector<std::string> titles(const std::vector<AudioAppInfo>& list) {
  std::vector<std::string> out;
  // Appends "*" to active entries so order and activity can be compared as plain strings.
  for (const auto& a : list) out.push_back(a.title + (a.active ? "*" : ""));
  return out;
}

TEST(AudioLists, ApplicationsFromSessionsAndWellKnownProcesses) {
  const std::vector<ProcessEntry> processes = {
      {4, "System"},           {100, "chrome.exe"},       {101, "chrome.exe"},     {102, "chrome.exe"},
      {200, "Spotify.exe"},    {300, "notepad.exe"},      {400, "msedgewebview2.exe"},
      {401, "msedgewebview2.exe"}, {500, "KQStreamer.exe"}, {501, "kqstreamer_setup_0.1.exe"},
      {600, "setup.EXE"},      {700, "tool.Exe"},         {800, "app.exe.exe"},   {900, "Game.exe"},
      {901, "game 2.exe"},     {950, "Discord.exe"},      {960, "obs64.exe"},     {970, "VALORANT.exe"},
      {980, "zoom.exe"},       {990, "steamwebhelper.exe"}};
  // Pids 3 and 12345 have sessions but no process, and neither shows up in the expected list. The
  // display name beginning with "@" is not used: pid 600 is expected to appear as "setup".
  const std::vector<AudioSessionEntry> sessions = {
      {100, "", false},  {101, "Google Chrome", true}, {102, "", false},   {401, "WebView", false},
      {500, "", true},   {600, "@%SystemRoot%\\x.dll,-1", false},         {700, "", false},
      {800, "", false},  {900, "Game", false},         {901, "game 2", false}, {980, "zoom", true},
      {3, "", true},     {12345, "gone", true}};
  // Several chrome.exe processes merge into one entry. For merged entries the title comes from the
  // first session, while the pid comes from the active session.
  const auto list = build_audio_app_list(processes, sessions);
  // Active first (zoom, chrome), then by lower-cased title, a prefix first.
  EXPECT_EQ(titles(list), (std::vector<std::string>{"chrome*", "zoom*", "app", "Discord", "Game", "game 2",
                                                    "obs64", "setup", "Spotify", "steamwebhelper", "tool.Exe",
                                                    "VALORANT", "WebView"}));
  const auto chrome = std::find_if(list.begin(), list.end(), [](const auto& a) { return a.exe == "chrome.exe"; });
  ASSERT_NE(chrome, list.end());
  EXPECT_EQ(chrome->pid, 101u);  // the active session's process
  EXPECT_EQ(chrome->title, "chrome");  // the first session's title stays
  // notepad is neither well known nor has a session; webview2 without a session is a helper;
  // the program itself and its setup never appear.
  for (const auto& a : list) {
    EXPECT_NE(a.exe, "notepad.exe");
    EXPECT_NE(a.exe, "KQStreamer.exe");
    EXPECT_NE(a.exe, "kqstreamer_setup_0.1.exe");
    if (a.exe == "msedgewebview2.exe") {
      EXPECT_EQ(a.pid, 401u);
    }
  }
}

TEST(AudioLists, JsonForms) {
  const std::vector<AudioEndpointInfo> endpoints = {{"{0.0.0}.{a}", "Altavoces \"USB\"", true}, {"b", "Auriculares", false}};
  // Keys come out in a fixed order, and embedded quotes in names are escaped.
  EXPECT_EQ(to_json_compact(audio_endpoint_list_json(endpoints)),
            R"([{"id":"{0.0.0}.{a}","name":"Altavoces \"USB\"","is_default":true},{"id":"b","name":"Auriculares","is_default":false}])");
  const std::vector<AudioAppInfo> apps = {{"Discord.exe", "Discord", 950, true}};
  EXPECT_EQ(to_json_compact(audio_app_list_json(apps)),
            R"([{"pid":950,"exe":"Discord.exe","title":"Discord","active":true}])");
  EXPECT_EQ(to_json_compact(audio_app_list_json({})), "[]");
}

TEST(AudioLists, TargetProcessSearch) {
  const std::vector<AudioAppInfo> apps = {{"zoom.exe", "zoom", 980, true}, {"Discord.exe", "Discord", 950, false}};
  const std::vector<ProcessEntry> processes = {{3, "cod.exe"}, {40, "notepad.exe"}, {41, "blackops_cod.exe"},
                                               {42, "ÉLITE.exe"}};
  struct Case {
    std::string target;
    std::optional<std::uint32_t> want;
  } cases[] = {{"discord", 950u},        {"  Discord.EXE\t", 950u}, {"cod.exe", 41u},  {"notepad", 40u},
               {"élite", 42u},           {"   ", std::nullopt},    {"", std::nullopt}, {"missing.exe", std::nullopt},
               {"\xE3\x80\x80", std::nullopt}};
  // Targets are trimmed and compared case-insensitively, including accented letters. Listed apps
  // are matched by title or executable before the process table is searched. A target that is
  // blank after trimming finds nothing.
  for (const Case& c : cases) EXPECT_EQ(find_target_process(c.target, apps, processes), c.want) << c.target;
  // The text keeps the target exactly as given, spaces included.
  EXPECT_EQ(waiting_for_app_text("  x "), "Esperando que abra   x ");
}

// ---- The activation hand-over ----

struct Counted {
  // Each live instance holds one count in *alive, so the counter shows how many values have not
  // yet been released.
  explicit Counted(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  // The moved-from object is nulled so that only one of the two decrements the counter.
  Counted(Counted&& other) noexcept : alive_(std::exchange(other.alive_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (alive_ != nullptr) --*alive_;
  }
  std::atomic<int>* alive_;
};

TEST(AudioActivation, OneShotDeliversInTimeAndReleasesLateResults) {
  std::atomic<int> alive{0};
  {
    auto [sender, receiver] = OneShot<Counted>::make();
    // The sender is moved into the thread, so sending happens on another thread while the receiver
    // waits.
    std::thread t([s = std::move(sender), &alive]() mutable { s.send(Counted(&alive)); });
    auto got = receiver.wait_for(std::chrono::seconds(10));
    t.join();
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);

  // Late: the receiver gave up; the value sent afterwards is released with the receiver.
  {
    auto [sender, receiver] = OneShot<Counted>::make();
    // The wait times out before anything is sent, but the sender can still deliver afterwards. The
    // value then stays alive until the receiver is destroyed at the closing brace.
    EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(20)).has_value());
    EXPECT_TRUE(sender.send(Counted(&alive)));
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);

  // Later still: the receiver is gone; the value is released at once.
  auto pair = OneShot<Counted>::make();
  { auto gone = std::move(pair.second); }
  // With the receiver destroyed, send returns false and the value is destroyed straight away, so
  // the count stays 0.
  EXPECT_FALSE(pair.first.send(Counted(&alive)));
  EXPECT_EQ(alive.load(), 0);

  // The handler goes away without sending: the wait ends early, empty.
  auto [sender2, receiver2] = OneShot<Counted>::make();
  // Dropping the sender unsent has to wake the receiver. The check below requires the 30-second
  // wait to end well before its limit.
  std::thread t2([s = std::move(sender2)]() mutable { auto dropped = std::move(s); });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver2.wait_for(std::chrono::seconds(30)).has_value());
  t2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(25));
}

// ---- Mixing several streams on the clock ----

TEST(AudioMixer, StreamsAddUpWaitForEachOtherAndSilenceKeepsThePace) {
  // The first argument is 2; each add and take below works in frames of 2 floats.
  ClockMixer mixer(2, 100);  // a stream silent for more than 100 frames of clock is stalled
  // The mix starts at clock 1000.
  mixer.start(1000);
  std::vector<float> out;
  const std::vector<float> a(2 * 60, 0.25f), b(2 * 60, 0.5f);
  // Each stream's frames follow on from its previous ones. The last argument is the arrival clock,
  // not a position, so stream 1's second batch covers frames 1040 to 1060.
  mixer.add(1, a.data(), 40, 1000);  // both start at 1000
  mixer.add(2, b.data(), 40, 1000);
  // Handed out up to where both live streams are (1040), however late the clock is.
  mixer.add(1, a.data(), 20, 1050);
  // Only 1000 to 1040 is covered by both streams, so 40 frames (80 floats) of 0.25 + 0.5 come out
  // even though the clock is at 1090.
  EXPECT_EQ(mixer.take(1090, out), 40u);
  ASSERT_EQ(out.size(), 80u);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(out[79], 0.75f);
  // At 1100 stream 2 has been silent since it arrived at 1000, exactly 100 frames and not more
  // than the limit, so the mixer still waits.
  EXPECT_EQ(mixer.take(1100, out), 0u);
  // Stream 2 stays silent past the longest wait: stream 1 goes out alone.
  out.clear();
  // At 1101 stream 2 counts as stalled, so stream 1's frames from 1040 to 1060 go out alone.
  EXPECT_EQ(mixer.take(1101, out), 20u);  // up to 1060 (stream 1 delivered at 1050)
  EXPECT_EQ(out[0], 0.25f);               // 1040: stream 1 only
  // Stream 2 comes back: it starts again at the hand-out point, in step with stream 1.
  out.clear();
  mixer.add(1, a.data(), 10, 1110);
  mixer.add(2, b.data(), 10, 1110);
  // Stream 2 is placed again at the hand-out point 1060, level with stream 1, so the 10 new frames
  // mix to 0.75.
  EXPECT_EQ(mixer.take(1110, out), 10u);
  EXPECT_EQ(out[0], 0.75f);
  // No stream at all: silence at the clock's pace, the longest wait behind it.
  out.clear();
  mixer.remove(1);
  mixer.remove(2);
  // With no streams, silence runs from 1070 to 1650 - 100 = 1550, which is 480 frames or 960 zero
  // floats.
  EXPECT_EQ(mixer.take(1650, out), 480u);  // 1070 .. 1550
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 960);
}

}  // namespace
}  // namespace kq
