/*
 * Converts a captured picture into the encoder's 4:2:0 YUV layout on the CPU with libswscale.
 * Half-float input is first tone-mapped to 8-bit BGRA, and fit_rects picks both the source crop
 * and its place in the output. For 10-bit output the crop is re-encoded as 16-bit PQ BT.2020 RGB
 * through a cached table. Three scaler slots each keep their context until sizes or formats
 * change: one direct scale when the picture fills the output, otherwise a scale into a black
 * canvas followed by the canvas's conversion.
 */
#include "video/picture_converter_linux.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/fit_rects.h"
#include "video/hdr_to_sdr.h"

namespace kq {
namespace {

// A linear value of 1.0 stands for 80 nits, the scRGB reference, so table entries scale by white x
// 80.
constexpr float kScRgbNits = 80.0f;

float srgb_decode(float c) {
  // Inverse sRGB transfer: for example, 0.5 decodes to about 0.214.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// SMPTE ST 2084 for a luminance in nits, as a value 0..1.
float pq_encode(float nits) {
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  // Luminance is clamped to 0..10,000 nits first, so anything brighter encodes as code 1.0.
  const float y = std::pow(std::clamp(nits / 10000.0f, 0.0f, 1.0f), m1);
  return std::pow((c1 + c2 * y) / (1.0f + c3 * y), m2);
}

}  // namespace

AVPixelFormat converted_av_format(ConvertedFormat format) {
  switch (format) {
    case ConvertedFormat::Yuv420p: return AV_PIX_FMT_YUV420P;
    case ConvertedFormat::Yuv420p10: return AV_PIX_FMT_YUV420P10LE;
    case ConvertedFormat::Nv12: break;
  }
  return AV_PIX_FMT_NV12;
}

PictureConverter::~PictureConverter() {
  // sws_freeContext ignores a null context, so slots that were never used need no check.
  for (Scaler* slot : {&direct_, &to_bars_, &canvas_to_output_}) sws_freeContext(slot->context);
}

SwsContext* PictureConverter::scaler(Scaler& slot, int src_w, int src_h, AVPixelFormat src_format,
                                     int dst_w, int dst_h, AVPixelFormat dst_format,
                                     bool to_bt2020) {
  const std::array<int, 6> key{src_w, src_h, src_format, dst_w, dst_h, dst_format};
  // A context is reused only while all six sizes and formats match; to_bt2020 is not part of the
  // key.
  if (slot.context != nullptr && slot.key == key) return slot.context;
  // A failed sws_getContext leaves null in the slot under the new key, so the next call tries
  // again.
  sws_freeContext(slot.context);
  slot.context = sws_getContext(src_w, src_h, src_format, dst_w, dst_h, dst_format, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
  slot.key = key;
  if (slot.context != nullptr && dst_format != src_format) {
    // Full-range RGB in, limited-range YCbCr out with the output's matrix.
    const int* matrix = sws_getCoefficients(to_bt2020 ? SWS_CS_BT2020 : SWS_CS_ITU709);
    // Brightness 0, with contrast and saturation of 1 << 16 (1.0 in 16.16 fixed point), leaves the
    // levels unchanged.
    sws_setColorspaceDetails(slot.context, sws_getCoefficients(SWS_CS_DEFAULT), 1, matrix, 0, 0,
                             1 << 16, 1 << 16);
  }
  return slot.context;
}

void PictureConverter::build_pq_table(float sdr_white) {
  // SDR white of the converted picture shows at the monitor's SDR white level in PQ.
  const float white = std::max(sdr_white, 1.0f);
  // A rebuild costs 65536 pairs of pow calls, so the table is kept while the white level stays the
  // same.
  if (white == pq_table_white_ && !pq_table_.empty()) return;
  pq_table_.resize(65536);
  for (std::size_t i = 0; i < pq_table_.size(); ++i) {
    const float linear = static_cast<float>(i) / 65535.0f;
    // Example: with white 2.5, entry 65535 (linear 1.0) encodes 2.5 x 80 = 200 nits.
    pq_table_[i] =
        static_cast<std::uint16_t>(std::lround(pq_encode(linear * white * kScRgbNits) * 65535.0f));
  }
  pq_table_white_ = white;
}

Status PictureConverter::convert(const Picture& picture, const ConvertTarget& target,
                                 bool letterbox, float sdr_white) {
  if (picture.empty() || !picture.pixels) return Error{"Imagen sin píxeles"};
  // Only half-float RGBA uses 8 bytes per pixel; every other format is treated as 4-byte BGRA.
  const std::size_t bytes_per_pixel = picture.format == PixelFormat::Rgba16F ? 8 : 4;
  const std::size_t row_bytes = picture.width * bytes_per_pixel;
  const std::size_t stride = picture.stride != 0 ? picture.stride : row_bytes;
  if (stride < row_bytes ||
      picture.pixels->size() < stride * (picture.height - 1) + row_bytes) {
    return Error{"Imagen incompleta"};
  }
  if (target.width == 0 || target.height == 0 || target.planes == nullptr) {
    return Error{"Tamaño de salida no válido"};
  }

  // A half-float picture goes through the HDR-to-SDR pass first, like on the GPU.
  const std::uint8_t* pixels = picture.pixels->data();
  std::size_t pixels_stride = stride;
  if (picture.format == PixelFormat::Rgba16F) {
    // sdr_ is a member, so its storage is kept across frames; after the pass its rows are packed
    // at width x 4 bytes.
    sdr_.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    hdr_to_sdr_picture(*picture.pixels, static_cast<std::uint32_t>(stride), picture.width,
                       picture.height, sdr_white, sdr_);
    pixels = sdr_.data();
    pixels_stride = static_cast<std::size_t>(picture.width) * 4;
  }

  FitRects rects = fit_rects(picture.width, picture.height, target.width, target.height, letterbox);
  // A degenerate fit falls back to scaling the whole picture onto the whole output.
  if (rects.source.width() <= 0 || rects.source.height() <= 0 ||
      rects.destination.width() <= 0 || rects.destination.height() <= 0) {
    rects.source = {0, 0, static_cast<std::int32_t>(picture.width),
                    static_cast<std::int32_t>(picture.height)};
    rects.destination = {0, 0, static_cast<std::int32_t>(target.width),
                         static_cast<std::int32_t>(target.height)};
  }
  const int crop_w = rects.source.width();
  const int crop_h = rects.source.height();
  const bool bt2020 = target.format == ConvertedFormat::Yuv420p10;

  // The crop as packed RGB: the picture's own B8G8R8A8 rows, or for HDR output 16-bit PQ
  // BT.2020 values made from them.
  AVPixelFormat packed_format = AV_PIX_FMT_BGRA;
  const std::uint8_t* crop = pixels + static_cast<std::size_t>(rects.source.top) * pixels_stride +
                             static_cast<std::size_t>(rects.source.left) * 4;
  int crop_stride = static_cast<int>(pixels_stride);
  int packed_bpp = 4;
  if (bt2020) {
    build_pq_table(sdr_white);
    // Built once per process: the 256 sRGB codes mapped to linear light, shared by every
    // converter.
    static const std::array<float, 256> kLinear = [] {
      std::array<float, 256> table{};
      for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = srgb_decode(static_cast<float>(i) / 255.0f);
      }
      return table;
    }();
    pq_.resize(static_cast<std::size_t>(crop_w) * crop_h * 3);
    for (int y = 0; y < crop_h; ++y) {
      const std::uint8_t* in = crop + static_cast<std::size_t>(y) * pixels_stride;
      std::uint16_t* out = pq_.data() + static_cast<std::size_t>(y) * crop_w * 3;
      for (int x = 0; x < crop_w; ++x) {
        const float b = kLinear[in[x * 4 + 0]];
        const float g = kLinear[in[x * 4 + 1]];
        const float r = kLinear[in[x * 4 + 2]];
        // BT.709 to BT.2020 primaries in linear light.
        const float r2 = 0.6274f * r + 0.3293f * g + 0.0433f * b;
        const float g2 = 0.0691f * r + 0.9195f * g + 0.0114f * b;
        const float b2 = 0.0164f * r + 0.0880f * g + 0.8956f * b;
        const auto code = [this](float v) {
          // The index rounds v x 65535, so v = 0.5 reads entry 32768 of the PQ table.
          return pq_table_[static_cast<std::size_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f))];
        };
        out[x * 3 + 0] = code(r2);
        out[x * 3 + 1] = code(g2);
        out[x * 3 + 2] = code(b2);
      }
    }
    packed_format = AV_PIX_FMT_RGB48LE;
    crop = reinterpret_cast<const std::uint8_t*>(pq_.data());
    crop_stride = crop_w * 6;
    packed_bpp = 6;
  }

  const AVPixelFormat out_format = converted_av_format(target.format);
  const int out_w = static_cast<int>(target.width);
  const int out_h = static_cast<int>(target.height);
  const std::uint8_t* const crop_planes[4] = {crop, nullptr, nullptr, nullptr};
  const int crop_strides[4] = {crop_stride, 0, 0, 0};

  // When the picture fills the whole output, no bars are needed and one scale writes straight into
  // the target planes.
  if (rects.destination == PixelRect{0, 0, out_w, out_h}) {
    SwsContext* sws =
        scaler(direct_, crop_w, crop_h, packed_format, out_w, out_h, out_format, bt2020);
    if (sws == nullptr) return Error{"sws_getContext"};
    sws_scale(sws, crop_planes, crop_strides, 0, crop_h, target.planes, target.strides);
    return ok_status();
  }

  // Letterbox: scale into the picture area of an output-sized canvas whose bars stay black,
  // then convert the canvas. (Four-two-zero chroma cannot start at an odd row, the canvas can.)
  const std::size_t canvas_stride = static_cast<std::size_t>(out_w) * packed_bpp;
  // Zero is black in both BGRA and RGB48. The canvas is cleared every frame, so no earlier picture
  // area shows through the bars when the placement changes.
  canvas_.assign(canvas_stride * out_h, 0);
  std::uint8_t* area = canvas_.data() + static_cast<std::size_t>(rects.destination.top) * canvas_stride +
                       static_cast<std::size_t>(rects.destination.left) * packed_bpp;
  std::uint8_t* const area_planes[4] = {area, nullptr, nullptr, nullptr};
  const int canvas_strides[4] = {static_cast<int>(canvas_stride), 0, 0, 0};
  // This scale keeps the packed format, so its context gets no colour details; only the
  // canvas-to-output step converts to YUV.
  SwsContext* to_area = scaler(to_bars_, crop_w, crop_h, packed_format, rects.destination.width(),
                               rects.destination.height(), packed_format, bt2020);
  SwsContext* to_output =
      scaler(canvas_to_output_, out_w, out_h, packed_format, out_w, out_h, out_format, bt2020);
  if (to_area == nullptr || to_output == nullptr) return Error{"sws_getContext"};
  sws_scale(to_area, crop_planes, crop_strides, 0, crop_h, area_planes, canvas_strides);
  const std::uint8_t* const canvas_planes[4] = {canvas_.data(), nullptr, nullptr, nullptr};
  // The canvas is passed whole, so the bars go through the same RGB-to-YUV matrix as the picture.
  sws_scale(to_output, canvas_planes, canvas_strides, 0, out_h, target.planes, target.strides);
  return ok_status();
}

}  // namespace kq
