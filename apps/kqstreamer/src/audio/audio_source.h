// The platform's audio: capture clients for the channels and return audio, and a playback
// stream for return audio. Windows uses WASAPI (endpoints, loopback, per-application
// loopback); Linux uses PulseAudio (sinks, sources, monitors, sink inputs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/sample_convert.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

// One buffer as the capture client hands it over.
struct CapturedBuffer {
  const std::uint8_t* data = nullptr;  // null: silent
  std::uint32_t frames = 0;
  bool silent = false;
};

// A started capture client; stopped and released when destroyed.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual CaptureFormat format() const = 0;
  // Hands every buffer that has arrived since the last call to `sink`, in order. A failing call
  // gives its error text.
  virtual Status drain(const std::function<void(const CapturedBuffer&)>& sink) = 0;
};

// A started playback stream of 48 kHz stereo 16-bit frames.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  // Writes as many whole frames as the device buffer has room for; the rest is dropped.
  // Returns the frames written.
  virtual std::size_t write(std::span<const std::int16_t> interleaved) = 0;
};

// The capture client of one audio channel by its kind and target (the attempt's failure text
// when it cannot be opened). Called on the channel's own thread.
Result<std::unique_ptr<AudioSource>> open_channel_source(AudioChannelKind kind,
                                                         const std::string& target);

// A loopback of the default playback device in 48 kHz stereo 16-bit (return audio).
Result<std::unique_ptr<AudioSource>> open_return_capture();

// Playback on the endpoint with this id; the default playback endpoint when the id is empty
// or names no endpoint.
Result<std::unique_ptr<AudioPlayback>> open_playback(const std::string& device_id);

}  // namespace kq
