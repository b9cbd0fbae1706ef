// Turning what a capture client delivers into the channel format of the wire: 48 kHz,
// two channels, signed 16-bit, with the channel's gain applied and its peak measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kq {

inline constexpr std::uint32_t kWireRate = 48000;

enum class SampleType : std::uint8_t { pcm, ieee_float };

// The format of the frames a capture client delivers.
struct CaptureFormat {
  std::uint32_t rate = kWireRate;
  std::uint16_t channels = 2;  // never less than 1
  std::uint16_t bits = 16;     // per sample
  SampleType type = SampleType::pcm;

  bool operator==(const CaptureFormat&) const = default;
};

// The capture format from a wave format description: tag 3 is float, tag 1 integer PCM, and
// the extensible tag 0xFFFE takes the type from its sub-format (whose first four bytes are the
// base tag, 3 or 1), so 32-bit integer PCM is never read as float. Any other tag is PCM.
CaptureFormat capture_format_from_wave(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                       std::uint16_t bits, std::uint32_t sub_format_tag);

// One sample as a float in -1..1 (PCM) or as stored (float); 0 for a width the type does not
// have and for a float that is not finite. `bytes` holds at least bits/8 bytes.
float read_sample(const std::uint8_t* bytes, const CaptureFormat& format);

// A float sample to 16 bits: clamped to -1..1, times 32767, truncated toward zero; a value
// that is not finite gives 0.
std::int16_t float_to_i16(float value);

// Converts captured buffers of one attempt; keeps the resampling position and the peak.
class ChannelConverter {
 public:
  explicit ChannelConverter(CaptureFormat format);

  // Appends the buffer's frames as interleaved stereo samples to `out`. `data` may be null and
  // `silent` set: every input sample then reads as 0 (the frames still count). `gain` is the
  // effective gain (0 when muted).
  void convert(const std::uint8_t* data, std::uint32_t frames, bool silent, float gain,
               std::vector<std::int16_t>& out);

  // The largest |sample x gain| since the last take (before clamping), then 0 again.
  float take_peak();
  float peak() const { return peak_; }

  const CaptureFormat& format() const { return format_; }

 private:
  CaptureFormat format_;
  std::size_t frame_bytes_;
  double position_ = 0.0;  // resampling position, in input frames
  float peak_ = 0.0f;
};

}  // namespace kq
