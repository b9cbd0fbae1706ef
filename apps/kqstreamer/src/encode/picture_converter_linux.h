// The Linux counterpart of the video processor: a captured B8G8R8A8 or RGBA half-float picture
// becomes the encoder's 4:2:0 input of the output size, with the HDR-to-SDR arithmetic for
// half-float pictures to SDR output (HDR output takes their light as it is, hdr_output.h),
// centre crop or letterbox bars, and BT.709 (SDR) or BT.2020 PQ (10-bit) limited-range colour. A picture of the output's size becomes 8-bit 4:2:0 through the own
// conversion (bgra_to_yuv420.h); scaling, bars and 10-bit output go through libswscale.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kq/result.h"
#include "capture/picture.h"

struct SwsContext;

namespace kq {

enum class ConvertedFormat : std::uint8_t { Nv12, Yuv420p, Yuv420p10 };

AVPixelFormat converted_av_format(ConvertedFormat format);

struct ConvertTarget {
  ConvertedFormat format = ConvertedFormat::Nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t* const* planes = nullptr;
  const int* strides = nullptr;
};

// What an encoder's input buffer holds: the converted picture (its storage and serial) and the
// settings it was converted with. The capture's unchanged picture matches it again.
struct ConvertedPicture {
  const void* pixels = nullptr;
  std::uint64_t serial = 0;
  bool letterbox = false;
  float sdr_white = 0;
  bool operator==(const ConvertedPicture&) const = default;
};

class BandScaler;

class PictureConverter {
  friend class BandScaler;

 public:
  PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;
  ~PictureConverter();

  // Reads the picture's CPU pixels (or the X server's shared memory); the picture may have any
  // size. With `changed_only`, the target already holds the conversion of the picture's
  // `base_serial` with the same settings, and a picture of the output's size has only its
  // changed rows converted.
  Status convert(const Picture& picture, const ConvertTarget& target, bool letterbox,
                 float sdr_white, bool changed_only = false);

 private:
  struct Scaler {
    SwsContext* context = nullptr;
    std::array<int, 6> key{};
  };
  // A scaler for one conversion; threads 0 gives it one slice thread per processor.
  static SwsContext* scaler(Scaler& slot, int src_w, int src_h, AVPixelFormat src_format,
                            int dst_w, int dst_h, AVPixelFormat dst_format, bool to_bt2020,
                            int threads = 0);
  void build_pq_table(float sdr_white);
  Status convert_native_size(const std::uint8_t* bgra, int stride, int width, int height,
                             int top, int bottom, const ConvertTarget& target);

  Scaler direct_;   // crop straight into the output
  Scaler to_bars_;  // crop into the picture area between the bars
  Scaler canvas_to_output_;
  std::unique_ptr<BandScaler> bands_;  // crop rows straight into output rows, in parallel bands
  std::vector<std::uint8_t> sdr_;     // the HDR-to-SDR result of a half-float picture
  std::vector<std::uint16_t> pq_;     // 16-bit PQ BT.2020 RGB of the crop (HDR output)
  std::vector<std::uint8_t> canvas_;  // output-sized packed picture with bars
  std::vector<std::uint16_t> pq_table_;
  float pq_table_white_ = -1.0f;
};

}  // namespace kq
