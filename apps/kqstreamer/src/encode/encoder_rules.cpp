/*
 * Fixed rules for setting up encoders and choosing among them. The rate, key-frame and timing
 * helpers turn user settings into encoder values, and is_keyframe inspects Annex B output.
 * library_encoder_candidates lists the offered hardware encoders, ranked by order_encoder_choices,
 * then the software one. open_library_encoder opens them in that order and wraps a hardware
 * encoder in FallbackEncoder, so a later failure moves to the last candidate.
 */
#include "encode/encoder_rules.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "encode/encoder.h"
#include "base/wide_text.h"

namespace kq {

std::uint32_t encoder_mean_bitrate(std::uint32_t bitrate_mbps) {
  // Clamped to 10..150 Mbps first: 5 gives 10,000,000 and 200 gives 150,000,000, so the result
  // always fits 32 bits.
  return std::clamp<std::uint32_t>(bitrate_mbps, 10, 150) * 1'000'000u;
}

std::uint32_t encoder_max_bitrate(std::uint32_t bitrate_mbps) {
  const std::uint32_t mean = encoder_mean_bitrate(bitrate_mbps);
  // Peak is a third above the mean: 30 Mbps gives 30,000,000 + 10,000,000 = 40,000,000; at most
  // 200,000,000.
  return mean + mean / 3;
}

RateControl encoder_rate_control(std::uint8_t codec) {
  return codec == kCodecH264 ? RateControl::PeakConstrainedVbr : RateControl::Cbr;
}

// One key frame interval per second of frames; a frame rate of 0 is treated as 1.
std::uint32_t encoder_gop_frames(std::uint32_t fps) { return std::max<std::uint32_t>(fps, 1); }

std::int64_t encoder_sample_duration_100ns(std::uint32_t fps) {
  // Integer division truncates: 60 fps gives 166,666, not 166,666.67.
  return 10'000'000 / std::max<std::int64_t>(fps, 1);
}

bool encoder_hdr_output(std::uint8_t codec, bool hdr_wanted) {
  return hdr_wanted && codec == kCodecHevc;
}

// Scans for 00 00 01 start codes. HEVC NAL types 16..21 are the IRAP pictures, and H.264 type 5 is
// an IDR slice. AV1 and unknown codecs always give false.
bool is_keyframe(std::uint8_t codec, std::span<const std::uint8_t> data) {
  if (codec != kCodecHevc && codec != kCodecH264) return false;
  std::size_t p = 0;
  while (p + 4 < data.size()) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      const std::uint8_t header = data[p + 3];
      if (codec == kCodecHevc) {
        const unsigned type = (header >> 1) & 0x3F;
        if (type >= 16 && type <= 21) return true;
      } else if ((header & 0x1F) == 5) {
        return true;
      }
      // Skips the start code so its bytes are not scanned again.
      p += 3;
    } else {
      ++p;
    }
  }
  return false;
}

std::vector<std::size_t> order_encoder_choices(const std::vector<EncoderChoice>& choices,
                                               std::uint64_t device_luid) {
  std::vector<std::size_t> order(choices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Rank 0 is an NVIDIA choice on the given adapter, 1 another on it, 2 NVIDIA elsewhere, 3 the
  // rest; choices without a LUID are never on the adapter. The stable sort keeps input order
  // within a rank.
  const auto rank = [&](std::size_t i) {
    const EncoderChoice& c = choices[i];
    const bool same_adapter = c.has_luid && c.luid == device_luid;
    const bool nvidia = lower_text(c.name).find("nvidia") != std::string::npos;
    return (same_adapter ? 0 : 2) + (nvidia ? 0 : 1);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  return order;
}

namespace {

const char* software_library(std::uint8_t codec) {
  switch (codec) {
    case kCodecH264: return "libx264";
    case kCodecAv1: return "libsvtav1";
    default: return "libx265";
  }
}

const char* codec_library_stem(std::uint8_t codec) {
  switch (codec) {
    case kCodecH264: return "h264";
    case kCodecAv1: return "av1";
    default: return "hevc";
  }
}

constexpr std::uint32_t kVendorNvidia = 0x10DE;

// PCI vendor ids; an unknown one gives an empty name.
std::string vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case kVendorNvidia: return "NVIDIA";
    case 0x8086: return "Intel";
    case 0x1002: return "AMD";
    default: return {};
  }
}

// Encodes with a hardware encoder until it fails once, then with the software encoder.
class FallbackEncoder final : public VideoEncoder {
 public:
  FallbackEncoder(std::unique_ptr<VideoEncoder> hardware, std::string hardware_name,
                  LibraryEncoder software, LibraryEncoderOpener open,
                  std::function<void(const std::string&)> log)
      : current_(std::move(hardware)),
        hardware_name_(std::move(hardware_name)),
        software_(std::move(software)),
        open_(std::move(open)),
        log_(std::move(log)) {}

  const EncoderParams& params() const override { return current_->params(); }
  // The encoder in use: the software one after a fallback, the hardware one when that could
  // not open.
  bool stopped_answering() const override { return current_->stopped_answering(); }

  Result<EncodedUnit> encode(const Picture& picture, std::int64_t timestamp_100ns,
                             bool force_key_frame, bool letterbox, float sdr_white) override {
    // Only the first failure on hardware tries the switch: on_software_ is set before opening, so
    // a failed software open returns the hardware error and is never retried.
    auto unit = current_->encode(picture, timestamp_100ns, force_key_frame, letterbox, sdr_white);
    if (unit || on_software_) return unit;
    on_software_ = true;
    auto software = open_(software_);
    if (!software) return unit;
    log_(hardware_name_ + " dejó de codificar (" + unit.error_text() + "): se usa " +
         software_.library);
    current_ = std::move(*software);
    // The receiver's decoder starts over at a key frame of the new stream.
    return current_->encode(picture, timestamp_100ns, true, letterbox, sdr_white);
  }

 private:
  std::unique_ptr<VideoEncoder> current_;
  std::string hardware_name_;
  LibraryEncoder software_;
  LibraryEncoderOpener open_;
  std::function<void(const std::string&)> log_;
  bool on_software_ = false;
};

std::string encoder_label(const LibraryEncoder& encoder) {
  return encoder.device.empty() ? encoder.library : encoder.library + " (" + encoder.device + ")";
}

}  // namespace

std::vector<LibraryEncoder> library_encoder_candidates(
    std::uint8_t codec, const std::vector<RenderNode>& nodes,
    const std::function<bool(std::string_view library)>& offered) {
  std::vector<LibraryEncoder> hardware;
  std::vector<EncoderChoice> choices;
  const std::string stem = codec_library_stem(codec);
  // NVENC is listed only when some render node is NVIDIA and the library offers it.
  const bool nvidia_present = std::any_of(nodes.begin(), nodes.end(), [](const RenderNode& n) {
    return n.vendor_id == kVendorNvidia;
  });
  if (nvidia_present && offered(stem + "_nvenc")) {
    hardware.push_back({stem + "_nvenc", {}, true});
    choices.push_back({"NVIDIA NVENC", false, 0});
  }
  if (offered(stem + "_vaapi")) {
    // One VAAPI candidate per render node. hardware and choices grow together, so index i of the
    // order maps back into hardware.
    for (const RenderNode& node : nodes) {
      hardware.push_back({stem + "_vaapi", node.path, true});
      choices.push_back({vendor_name(node.vendor_id) + " VAAPI " + node.path, false, 0});
    }
  }
  std::vector<LibraryEncoder> ordered;
  // Every choice has no LUID and the adapter is 0, so the rank comes from the name alone.
  for (const std::size_t i : order_encoder_choices(choices, 0)) ordered.push_back(hardware[i]);
  // The software encoder, when offered, always comes last; open_library_encoder relies on the last
  // entry as its fallback.
  if (offered(software_library(codec))) ordered.push_back({software_library(codec), {}, false});
  return ordered;
}

Result<std::unique_ptr<VideoEncoder>> open_library_encoder(
    const std::vector<LibraryEncoder>& candidates, const LibraryEncoderOpener& open,
    const std::function<void(const std::string&)>& log) {
  if (candidates.empty()) return Error{"Sin codificador"};
  // Tries every candidate but the last. The first one that opens wins: a hardware one is wrapped
  // with the last candidate as its fallback.
  for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
    const LibraryEncoder& candidate = candidates[i];
    auto opened = open(candidate);
    if (!opened) {
      log(encoder_label(candidate) + " no se pudo abrir (" + opened.error_text() + ")");
      continue;
    }
    if (!candidate.hardware) return opened;
    return std::unique_ptr<VideoEncoder>(std::make_unique<FallbackEncoder>(
        std::move(*opened), encoder_label(candidate), candidates.back(), open, log));
  }
  // When all others failed, the last candidate is opened bare and its error, if any, is the
  // result.
  return open(candidates.back());
}

}  // namespace kq
