/*
 * Turns captured frames in WAVE-style formats into interleaved stereo 16-bit samples at the wire
 * rate. read_sample decodes one sample to a float, normally -1..1. ChannelConverter takes left and
 * right from each frame, applies the gain, and tracks the peak for the meter. When the source rate
 * differs, it resamples by linear interpolation. The fractional read position carries over between
 * calls, so consecutive buffers join without a gap.
 */
#include "audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kq {

namespace {

std::uint32_t read_le(const std::uint8_t* p, int count) {
  std::uint32_t v = 0;
  // Little-endian order: the last byte is shifted in first, so bytes 0x34 0x12 give 0x1234.
  for (int i = count - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float finite_or_zero(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

}  // namespace

CaptureFormat capture_format_from_wave(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                       std::uint16_t bits, std::uint32_t sub_format_tag) {
  constexpr std::uint16_t kFloatTag = 3;
  constexpr std::uint16_t kExtensibleTag = 0xFFFE;
  // For the extensible tag the real type comes from the sub-format; anything other than the float
  // tag is treated as integer PCM.
  const std::uint32_t base = tag == kExtensibleTag ? sub_format_tag : tag;
  CaptureFormat format;
  format.rate = rate;
  format.channels = channels == 0 ? 1 : channels;
  format.bits = bits;
  format.type = base == kFloatTag ? SampleType::ieee_float : SampleType::pcm;
  return format;
}

float read_sample(const std::uint8_t* p, const CaptureFormat& f) {
  if (f.type == SampleType::ieee_float) {
    if (f.bits == 32) {
      float v;
      std::memcpy(&v, p, 4);
      return finite_or_zero(v);
    }
    if (f.bits == 64) {
      double v;
      std::memcpy(&v, p, 8);
      return finite_or_zero(v);
    }
    return 0.0f;
  }
  switch (f.bits) {
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(read_le(p, 2))) * (1.0f / 32768.0f);
    case 24: {
      // Moving the 24 bits to the top and arithmetic-shifting them back sign-extends the value, so
      // 0xFFFFFF becomes -1.
      std::int32_t v = static_cast<std::int32_t>(read_le(p, 3) << 8) >> 8;
      return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case 32:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(read_le(p, 4))) *
                                (1.0 / 2147483648.0));
    default:
      return 0.0f;
  }
}

std::int16_t float_to_i16(float value) {
  if (!std::isfinite(value)) return 0;
  value = std::clamp(value, -1.0f, 1.0f);
  // After the clamp, +1 maps to 32767 and -1 to -32767, and the cast truncates toward zero.
  return static_cast<std::int16_t>(value * 32767.0f);
}

ChannelConverter::ChannelConverter(CaptureFormat format) : format_(format) {
  if (format_.channels == 0) format_.channels = 1;
  frame_bytes_ = static_cast<std::size_t>(format_.channels) * (format_.bits / 8u);
}

void ChannelConverter::convert(const std::uint8_t* data, std::uint32_t frames, bool silent,
                               float gain, std::vector<std::int16_t>& out) {
  if (frames == 0) return;
  if (!std::isfinite(gain)) gain = 0.0f;
  // Silent, missing or zero-width input still gives output frames, all of them zero.
  const bool zero = silent || data == nullptr || frame_bytes_ == 0;
  const std::size_t sample_bytes = format_.bits / 8u;
  // For mono sources the right sample is read from the same bytes as the left.
  const std::size_t right_offset = format_.channels >= 2 ? sample_bytes : 0;
  auto left_at = [&](std::uint32_t i) {
    return zero ? 0.0f : read_sample(data + i * frame_bytes_, format_);
  };
  auto right_at = [&](std::uint32_t i) {
    return zero ? 0.0f : read_sample(data + i * frame_bytes_ + right_offset, format_);
  };
  auto emit = [&](float left, float right) {
    const float l = left * gain;
    const float r = right * gain;
    peak_ = std::max({peak_, std::fabs(l), std::fabs(r)});
    out.push_back(float_to_i16(l));
    out.push_back(float_to_i16(r));
  };

  if (format_.rate == kWireRate) {
    out.reserve(out.size() + static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) emit(left_at(i), right_at(i));
    return;
  }
  if (format_.rate == 0) return;
  // step is the number of source frames per output frame; with a 44100 Hz source and a 48000 Hz
  // wire rate, step is 0.91875.
  const double step = static_cast<double>(format_.rate) / kWireRate;
  double p = position_;
  for (;;) {
    const double fi = std::floor(p);
    if (fi >= frames) break;
    const auto i = static_cast<std::uint32_t>(fi);
    // The last frame is interpolated with itself, because the next buffer's first frame is not
    // here yet.
    const std::uint32_t j = std::min(i + 1, frames - 1);
    const float f = static_cast<float>(p - fi);
    emit((1.0f - f) * left_at(i) + f * left_at(j), (1.0f - f) * right_at(i) + f * right_at(j));
    p += step;
  }
  // The leftover position is relative to the next buffer: if p ends at 480.3 after 480 frames, the
  // next call starts at 0.3.
  position_ = p - frames;
}

// Returns the largest absolute sample after gain since the previous call, and resets it to zero.
float ChannelConverter::take_peak() {
  float p = peak_;
  peak_ = 0.0f;
  return p;
}

}  // namespace kq
