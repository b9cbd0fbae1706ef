/*
 * Turns a captured screen picture, either 8-bit BGRA or half-float light, into the encoder's 4:2:0
 * planes, scaling or letterboxing it to the output size with libswscale. convert checks the
 * picture and runs any HDR-to-SDR or PQ BT.2020 preparation into packed RGB. It then picks a path:
 * a direct banded BGRA-to-YUV conversion of the changed rows, BandScaler's per-band scalers when
 * only the width changes, one cached scaler, or a black canvas for letterboxing. The banded paths
 * share one set of SliceWorkers threads. Scaler contexts and scratch buffers live in members and
 * are reused while sizes and formats stay the same.
 */
#include "encode/picture_converter_linux.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "encode/bgra_to_yuv420.h"
#include "encode/fit_rects.h"
#include "encode/hdr_output.h"
#include "encode/hdr_to_sdr.h"
#include "capture/x11_device_linux.h"

namespace kq {
namespace {

// In scRGB, a value of 1.0 stands for 80 nits; the PQ table scales linear light by it.
constexpr float kScRgbNits = 80.0f;
// libswscale reads 16-bit RGB with 255 x 256 as full scale (a larger value comes out brighter
// than studio-range white): PQ values are written on that scale.
constexpr std::uint16_t kRgb48FullScale = 255 * 256;

float srgb_decode(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// A frame that borrows planes it does not own (the scaler only needs them counted as buffers).
struct BorrowedFrame {
  // Each plane gets a one-byte buffer reference whose free callback does nothing, so freeing the
  // frame never frees the caller's memory. If any allocation fails, `frame` ends up null, which
  // scale() reports as out of memory.
  BorrowedFrame(int width, int height, AVPixelFormat format, const std::uint8_t* const* planes,
                const int* strides, int plane_count) {
    frame = av_frame_alloc();
    if (frame == nullptr) return;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    for (int i = 0; i < plane_count; ++i) {
      frame->data[i] = const_cast<std::uint8_t*>(planes[i]);
      frame->linesize[i] = strides[i];
      frame->buf[i] = av_buffer_create(frame->data[i], 1, [](void*, std::uint8_t*) {}, nullptr, 0);
      if (frame->buf[i] == nullptr) {
        av_frame_free(&frame);
        return;
      }
    }
  }
  ~BorrowedFrame() { av_frame_free(&frame); }
  BorrowedFrame(const BorrowedFrame&) = delete;
  BorrowedFrame& operator=(const BorrowedFrame&) = delete;
  AVFrame* frame = nullptr;
};

// Counts the data pointers handed to BorrowedFrame; any format not listed is treated as one packed
// plane.
int plane_count(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_NV12: return 2;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUV420P10LE: return 3;
    default: return 1;  // packed RGB
  }
}

// One conversion in horizontal slices on the scaler's own threads (the result is the same as
// in one piece).
Status scale(SwsContext* sws, int src_w, int src_h, AVPixelFormat src_format,
             const std::uint8_t* const* src_planes, const int* src_strides, int dst_w, int dst_h,
             AVPixelFormat dst_format, std::uint8_t* const* dst_planes, const int* dst_strides) {
  // Both frames only wrap the caller's memory, and only for the length of this call.
  BorrowedFrame in(src_w, src_h, src_format, src_planes, src_strides, plane_count(src_format));
  BorrowedFrame out(dst_w, dst_h, dst_format, dst_planes, dst_strides, plane_count(dst_format));
  if (in.frame == nullptr || out.frame == nullptr) return Error{"Sin memoria para la conversión"};
  if (sws_scale_frame(sws, out.frame, in.frame) < 0) return Error{"sws_scale_frame"};
  return ok_status();
}

}  // namespace

// Nv12 and any value outside the switch map to NV12.
AVPixelFormat converted_av_format(ConvertedFormat format) {
  switch (format) {
    case ConvertedFormat::Yuv420p: return AV_PIX_FMT_YUV420P;
    case ConvertedFormat::Yuv420p10: return AV_PIX_FMT_YUV420P10LE;
    case ConvertedFormat::Nv12: break;
  }
  return AV_PIX_FMT_NV12;
}

// Workers that run the bands of one conversion beside the calling thread.
class SliceWorkers {
 public:
  // Worker threads get indices 1 to extra_threads; index 0 is always the caller in run().
  explicit SliceWorkers(int extra_threads) {
    for (int i = 0; i < extra_threads; ++i) threads_.emplace_back([this, i] { work(i + 1); });
  }
  // quit_ is set under the lock, so a worker about to wait on wake_ cannot miss it; every thread
  // is joined before the members it uses are destroyed.
  ~SliceWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  SliceWorkers(const SliceWorkers&) = delete;
  SliceWorkers& operator=(const SliceWorkers&) = delete;

  // The number of band indices one run() covers, the caller included.
  int count() const { return static_cast<int>(threads_.size()) + 1; }

  // Runs job(0) here and job(1..count-1) on the workers; returns when all are done.
  void run(const std::function<void(int)>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // job_ points at the caller's function; this holds only because run() waits below until
      // every worker has finished with it.
      job_ = &job;
      pending_ = static_cast<int>(threads_.size());
      // Bumping generation_ lets each worker pick up the new job once, even if the notify comes
      // before the worker starts waiting.
      ++generation_;
    }
    wake_.notify_all();
    // The caller does index 0 itself instead of idling.
    job(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // pending_ counts only the workers, so this waits until each one has reported.
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(int index) {
    // seen and generation_ both start at 0, so a new worker waits for the first run().
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // quit_ wins over a pending job: after quit the worker returns without running it.
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        job = job_;
      }
      (*job)(index);
      std::lock_guard<std::mutex> lock(mutex_);
      // Only run() waits on done_, so one notify is enough.
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* job_ = nullptr;
  int pending_ = 0;
  std::uint64_t generation_ = 0;
  bool quit_ = false;
};

// A conversion without vertical scaling cut into horizontal bands converted side by side, each
// with a scaler of its own. Each band reads a few rows beyond its edges into its own scratch
// frame and keeps only its rows, so that the chroma filter sees the same neighbours as in one
// piece: the result is the same to the byte.
class BandScaler {
 public:
  // workers_ gets bands - 1 threads, so workers_.count() equals the number of Band slots and index
  // k always uses bands_[k].
  explicit BandScaler(int bands) : workers_(bands - 1), bands_(static_cast<std::size_t>(bands)) {}

  SliceWorkers& workers() { return workers_; }

  Status scale(const std::uint8_t* src, int src_stride, int src_w, int height,
               AVPixelFormat src_format, int dst_w, AVPixelFormat dst_format, bool to_bt2020,
               std::uint8_t* const* dst_planes, const int* dst_strides) {
    const int count = workers_.count();
    // Band edges on even rows (4:2:0 chroma rows pair luma rows).
    const int step = ((height + count - 1) / count + 1) & ~1;
    // Example: 1080 rows in 4 bands give step (1083 / 4 + 1) & ~1 = 270, so the bands are 0–270,
    // 270–540, 540–810 and 810–1080. The results are gathered per band, and the first failure in
    // band order is returned.
    std::vector<Status> results(static_cast<std::size_t>(count), ok_status());
    const std::function<void(int)> job = [&](int k) {
      const int top = std::min(height, k * step);
      const int bottom = std::min(height, top + step);
      // A band that starts at or past the bottom does nothing and keeps its ok result; this
      // happens when there are few rows and many bands.
      if (top >= bottom) return;
      results[static_cast<std::size_t>(k)] =
          scale_band(bands_[static_cast<std::size_t>(k)], src, src_stride, src_w, height, top,
                     bottom, src_format, dst_w, dst_format, to_bt2020, dst_planes, dst_strides);
    };
    workers_.run(job);
    for (Status& result : results) {
      if (!result) return result;
    }
    return ok_status();
  }

 private:
  // The number of context rows read on each side. Being even, it keeps `first` on an even row, so
  // scratch chroma row 0 is chroma row first >> 1.
  static constexpr int kContextRows = 4;

  // Each band owns its cached scaler and its scratch frame and frees both. Bands cannot be copied,
  // so no context is ever freed twice.
  struct Band {
    PictureConverter::Scaler scaler_slot;
    AVFrame* scratch = nullptr;
    Band() = default;
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
    ~Band() {
      av_frame_free(&scratch);
      sws_freeContext(scaler_slot.context);
    }
  };

  static Status scale_band(Band& band, const std::uint8_t* src, int src_stride, int src_w,
                           int height, int top, int bottom, AVPixelFormat src_format, int dst_w,
                           AVPixelFormat dst_format, bool to_bt2020,
                           std::uint8_t* const* dst_planes, const int* dst_strides) {
    // Example: band 270–540 of a 1080-row picture reads rows 266 to 543, 278 rows. Its scaler has
    // that height for both source and destination, so nothing is scaled vertically.
    const int first = std::max(0, top - kContextRows);
    const int last = std::min(height, bottom + kContextRows);
    const int rows = last - first;
    SwsContext* sws = PictureConverter::scaler(band.scaler_slot, src_w, rows, src_format, dst_w,
                                               rows, dst_format, to_bt2020, 1);
    if (sws == nullptr) return Error{"sws_getContext"};
    // The scratch frame is reallocated only when its width, height or format changes.
    if (band.scratch == nullptr || band.scratch->width != dst_w || band.scratch->height != rows ||
        band.scratch->format != dst_format) {
      av_frame_free(&band.scratch);
      band.scratch = av_frame_alloc();
      if (band.scratch == nullptr) return Error{"Sin memoria para la conversión"};
      band.scratch->width = dst_w;
      band.scratch->height = rows;
      band.scratch->format = dst_format;
      if (av_frame_get_buffer(band.scratch, 0) < 0) {
        av_frame_free(&band.scratch);
        return Error{"Sin memoria para la conversión"};
      }
    }
    // A single source plane, because the input is packed RGB.
    const std::uint8_t* const in[4] = {src + static_cast<std::ptrdiff_t>(first) * src_stride,
                                       nullptr, nullptr, nullptr};
    const int in_strides[4] = {src_stride, 0, 0, 0};
    sws_scale(sws, in, in_strides, 0, rows, band.scratch->data, band.scratch->linesize);
    // Keep this band's own rows.
    const int planes = plane_count(dst_format);
    for (int p = 0; p < planes; ++p) {
      // 4:2:0 chroma planes have half as many rows.
      const int shift = p == 0 ? 0 : 1;
      const int row_bytes = av_image_get_linesize(dst_format, dst_w, p);
      // A row wider than the caller's stride would run past its planes.
      if (row_bytes <= 0 || row_bytes > dst_strides[p]) return Error{"Tamaño de salida no válido"};
      // Continuing the example: luma rows 270 to 539 come from scratch rows 4 to 273, and chroma
      // rows 135 to 269 from scratch rows 2 to 136. An odd bottom, in the last band of an odd
      // height, rounds up to take in the final chroma row.
      for (int y = top >> shift; y < (bottom + shift) >> shift; ++y) {
        std::memcpy(dst_planes[p] + static_cast<std::ptrdiff_t>(y) * dst_strides[p],
                    band.scratch->data[p] +
                        static_cast<std::ptrdiff_t>(y - (first >> shift)) * band.scratch->linesize[p],
                    static_cast<std::size_t>(row_bytes));
      }
    }
    return ok_status();
  }

  SliceWorkers workers_;
  std::vector<Band> bands_;
};

namespace {

// hardware_concurrency may report 0, which is raised to one band; at most four bands are used.
int band_count() {
  const unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(processors, 1u, 4u));
}

}  // namespace

PictureConverter::PictureConverter() : bands_(std::make_unique<BandScaler>(band_count())) {}

// The per-band contexts are freed by Band's own destructor; here only the three single scalers are
// freed.
PictureConverter::~PictureConverter() {
  for (Scaler* slot : {&direct_, &to_bars_, &canvas_to_output_}) sws_freeContext(slot->context);
}

// The slot keeps its context while the six sizes and formats in the key match; otherwise the old
// context is freed and a new one built. A failed allocation or init leaves the context null, so
// the next call tries again.
SwsContext* PictureConverter::scaler(Scaler& slot, int src_w, int src_h, AVPixelFormat src_format,
                                     int dst_w, int dst_h, AVPixelFormat dst_format,
                                     bool to_bt2020, int threads) {
  const std::array<int, 6> key{src_w, src_h, src_format, dst_w, dst_h, dst_format};
  if (slot.context != nullptr && slot.key == key) return slot.context;
  sws_freeContext(slot.context);
  slot.context = sws_alloc_context();
  slot.key = key;
  if (slot.context == nullptr) return nullptr;
  av_opt_set_int(slot.context, "srcw", src_w, 0);
  av_opt_set_int(slot.context, "srch", src_h, 0);
  av_opt_set_int(slot.context, "src_format", src_format, 0);
  av_opt_set_int(slot.context, "dstw", dst_w, 0);
  av_opt_set_int(slot.context, "dsth", dst_h, 0);
  av_opt_set_int(slot.context, "dst_format", dst_format, 0);
  av_opt_set_int(slot.context, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(slot.context, "threads", threads, 0);
  if (sws_init_context(slot.context, nullptr, nullptr) < 0) {
    sws_freeContext(slot.context);
    slot.context = nullptr;
    return nullptr;
  }
  // Packed-to-packed scaling, as in the letterbox's first step, keeps its colours as they are.
  if (dst_format != src_format) {
    // Full-range RGB in, limited-range YCbCr out with the output's matrix.
    const int* matrix = sws_getCoefficients(to_bt2020 ? SWS_CS_BT2020 : SWS_CS_ITU709);
    // The source is full range with the default matrix, and the destination is limited range with
    // BT.2020 or BT.709. Brightness is 0, and contrast and saturation are 1 << 16, which is unity
    // in libswscale's 16.16 fixed point.
    sws_setColorspaceDetails(slot.context, sws_getCoefficients(SWS_CS_DEFAULT), 1, matrix, 0, 0,
                             1 << 16, 1 << 16);
  }
  return slot.context;
}

void PictureConverter::build_pq_table(float sdr_white) {
  // SDR white of the converted picture shows at the monitor's SDR white level in PQ.
  const float white = std::max(sdr_white, 1.0f);
  // The table is rebuilt only when the white level changes. White below 1 is raised to 1, so SDR
  // white never maps under 80 nits.
  if (white == pq_table_white_ && !pq_table_.empty()) return;
  pq_table_.resize(65536);
  for (std::size_t i = 0; i < pq_table_.size(); ++i) {
    // Index i stands for linear light i / 65535 of SDR white. With sdr_white 2.5, entry 65535
    // holds pq_encode(200) times 65280.
    const float linear = static_cast<float>(i) / 65535.0f;
    pq_table_[i] =
        static_cast<std::uint16_t>(std::lround(pq_encode(linear * white * kScRgbNits) * kRgb48FullScale));
  }
  pq_table_white_ = white;
}

// The common case, a picture of the output's size to 8-bit 4:2:0: its rows [top, bottom)
// converted here in bands of even height side by side.
Status PictureConverter::convert_native_size(const std::uint8_t* bgra, int stride, int width,
                                             int height, int top, int bottom,
                                             const ConvertTarget& target) {
  // NV12 has one interleaved chroma plane, so the third plane pointer is null and strides[1]
  // serves the chroma.
  const bool interleaved = target.format == ConvertedFormat::Nv12;
  const Yuv420Planes planes{target.planes[0], target.strides[0], target.planes[1],
                            interleaved ? nullptr : target.planes[2], target.strides[1],
                            interleaved};
  SliceWorkers& workers = bands_->workers();
  const int count = workers.count();
  // Whole row pairs: a chroma row needs both of its rows.
  top = std::clamp(top, 0, height) & ~1;
  // Example: rows 101 to 203 become 100 to 204, so every chroma row gets both of its luma rows;
  // the bottom then stays within the height.
  bottom = std::clamp(bottom + (bottom & 1), 0, height);
  if (top >= bottom) return ok_status();
  const int rows = bottom - top;
  // With 104 rows and 4 bands, the step is (107 / 4 + 1) & ~1 = 26, so bands start at rows 100,
  // 126, 152 and 178, each on an even row.
  const int step = ((rows + count - 1) / count + 1) & ~1;
  // run() returns only after every band is done, so the planes are complete when this returns.
  workers.run([&](int k) {
    const int first = top + k * step;
    bgra_to_yuv420(bgra, stride, width, height, first, std::min(bottom, first + step), planes);
  });
  return ok_status();
}

Status PictureConverter::convert(const Picture& picture, const ConvertTarget& target,
                                 bool letterbox, float sdr_white, bool changed_only) {
  // A picture must bring either CPU pixels or a native shared-memory segment.
  if (picture.empty() || (!picture.pixels && !picture.native)) return Error{"Imagen sin píxeles"};
  // The CPU pixels, or the shared memory the X server read the screen into.
  const auto* shared = picture.pixels ? nullptr : static_cast<const ShmSegment*>(picture.native.get());
  const std::uint8_t* bytes = shared != nullptr ? shared->data() : picture.pixels->data();
  const std::size_t size = shared != nullptr ? shared->size() : picture.pixels->size();
  // Half-float RGBA takes 8 bytes a pixel; the other formats take 4.
  const std::size_t bytes_per_pixel = picture.format == PixelFormat::Rgba16F ? 8 : 4;
  const std::size_t row_bytes = picture.width * bytes_per_pixel;
  // A stride of 0 means tightly packed rows.
  const std::size_t stride = picture.stride != 0 ? picture.stride : row_bytes;
  // The last row needs only row_bytes, not a full stride. Half-float pictures are accepted only as
  // CPU pixels, because the passes below read picture.pixels.
  if (stride < row_bytes || size < stride * (picture.height - 1) + row_bytes ||
      (picture.format == PixelFormat::Rgba16F && !picture.pixels)) {
    return Error{"Imagen incompleta"};
  }
  if (target.width == 0 || target.height == 0 || target.planes == nullptr) {
    return Error{"Tamaño de salida no válido"};
  }

  const bool bt2020 = target.format == ConvertedFormat::Yuv420p10;
  const bool half_float = picture.format == PixelFormat::Rgba16F;
  // A half-float picture goes through the HDR-to-SDR pass first for SDR output, like on the
  // GPU; HDR output takes its light as it is.
  const PictureRoute route = picture_route(
      half_float ? PictureLight::LinearScRgb : PictureLight::Srgb, bt2020, true);
  const std::uint8_t* pixels = bytes;
  std::size_t pixels_stride = stride;
  // The HDR-to-SDR pass writes tightly packed 8-bit rows into sdr_, which then stand in for the
  // picture.
  if (route.hdr_to_sdr_pass) {
    sdr_.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    hdr_to_sdr_picture(*picture.pixels, static_cast<std::uint32_t>(stride), picture.width,
                       picture.height, sdr_white, sdr_);
    pixels = sdr_.data();
    pixels_stride = static_cast<std::size_t>(picture.width) * 4;
  }

  FitRects rects = fit_rects(picture.width, picture.height, target.width, target.height, letterbox);
  // If the fit is degenerate, the whole picture is stretched over the whole output instead.
  if (rects.source.width() <= 0 || rects.source.height() <= 0 ||
      rects.destination.width() <= 0 || rects.destination.height() <= 0) {
    rects.source = {0, 0, static_cast<std::int32_t>(picture.width),
                    static_cast<std::int32_t>(picture.height)};
    rects.destination = {0, 0, static_cast<std::int32_t>(target.width),
                         static_cast<std::int32_t>(target.height)};
  }
  const int crop_w = rects.source.width();
  const int crop_h = rects.source.height();

  // The crop as packed RGB: the picture's own B8G8R8A8 rows, or for HDR output 16-bit PQ
  // BT.2020 values made from the half-float light or from the 8-bit rows.
  AVPixelFormat packed_format = AV_PIX_FMT_BGRA;
  const std::uint8_t* crop = nullptr;
  int crop_stride = static_cast<int>(pixels_stride);
  int packed_bpp = 4;
  // Half-float light for HDR output goes straight to 16-bit PQ BT.2020 values, for the crop only.
  // crop stays null here and is pointed at pq_ further down.
  if (route.conversion_input == PictureLight::LinearScRgb) {
    pq_.resize(static_cast<std::size_t>(crop_w) * crop_h * 3);
    scrgb_to_pq_bt2020(*picture.pixels, static_cast<std::uint32_t>(stride),
                       static_cast<std::uint32_t>(rects.source.left),
                       static_cast<std::uint32_t>(rects.source.top),
                       static_cast<std::uint32_t>(crop_w), static_cast<std::uint32_t>(crop_h),
                       kRgb48FullScale, pq_);
  } else {
    // The 8-bit rows are not copied: crop points into them at the corner of the source rectangle.
    crop = pixels + static_cast<std::size_t>(rects.source.top) * pixels_stride +
           static_cast<std::size_t>(rects.source.left) * 4;
  }
  if (bt2020 && crop != nullptr) {
    build_pq_table(sdr_white);
    // Built once: the sRGB-decoded linear value of each 8-bit code.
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
        // The bytes are B, G, R, so indices 2, 1 and 0 give red, green and blue. The BT.709 light
        // is restated in BT.2020 primaries, clamped to [0,1] and looked up in the PQ table; for
        // example, 0.5 reads entry 32768.
        const auto light =
            bt709_to_bt2020(kLinear[in[x * 4 + 2]], kLinear[in[x * 4 + 1]], kLinear[in[x * 4 + 0]]);
        for (std::size_t c = 0; c < 3; ++c) {
          out[x * 3 + c] = pq_table_[static_cast<std::size_t>(
              std::lround(std::clamp(light[c], 0.0f, 1.0f) * 65535.0f))];
        }
      }
    }
  }
  // HDR output always continues as little-endian 16-bit RGB from pq_, 6 bytes a pixel.
  if (bt2020) {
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

  // The direct converter takes one chroma stride, so planar output qualifies only when both chroma
  // planes share the same stride.
  const bool planes_fit = target.format == ConvertedFormat::Nv12 ||
                          (target.format == ConvertedFormat::Yuv420p &&
                           target.strides[1] == target.strides[2]);
  // Fast path: no scaling, no crop offset and 8-bit BGRA input.
  if (rects.destination == PixelRect{0, 0, out_w, out_h} && crop_h == out_h && crop_w == out_w &&
      packed_format == AV_PIX_FMT_BGRA && planes_fit) {
    // Only the changed rows are converted when asked, and only if the picture has a base
    // (base_serial nonzero) and changed_top is not past changed_bottom. Rows outside that range
    // keep whatever the planes already hold.
    const bool partial = changed_only && picture.base_serial != 0 &&
                         picture.changed_top <= picture.changed_bottom;
    return convert_native_size(crop, crop_stride, out_w, out_h,
                               partial ? static_cast<int>(std::min<std::uint32_t>(picture.changed_top, picture.height)) : 0,
                               partial ? static_cast<int>(std::min<std::uint32_t>(picture.changed_bottom, picture.height)) : out_h,
                               target);
  }
  // At the same height only the width changes, which is what BandScaler requires. 16-bit PQ input
  // at native size also lands here.
  if (rects.destination == PixelRect{0, 0, out_w, out_h} && crop_h == out_h) {
    return bands_->scale(crop, crop_stride, crop_w, crop_h, packed_format, out_w, out_format,
                         bt2020, target.planes, target.strides);
  }
  if (rects.destination == PixelRect{0, 0, out_w, out_h}) {
    // Vertical scaling to the full output, with one cached scaler.
    SwsContext* sws =
        scaler(direct_, crop_w, crop_h, packed_format, out_w, out_h, out_format, bt2020);
    if (sws == nullptr) return Error{"sws_getContext"};
    return scale(sws, crop_w, crop_h, packed_format, crop_planes, crop_strides, out_w, out_h,
                 out_format, target.planes, target.strides);
  }

  // Letterbox: scale into the picture area of an output-sized canvas whose bars stay black,
  // then convert the canvas. (Four-two-zero chroma cannot start at an odd row, the canvas can.)
  const std::size_t canvas_stride = static_cast<std::size_t>(out_w) * packed_bpp;
  // The canvas is cleared on every call, so the bars are all zero bytes, which is black both in
  // BGRA and in the PQ RGB48 values.
  canvas_.assign(canvas_stride * out_h, 0);
  std::uint8_t* area = canvas_.data() + static_cast<std::size_t>(rects.destination.top) * canvas_stride +
                       static_cast<std::size_t>(rects.destination.left) * packed_bpp;
  std::uint8_t* const area_planes[4] = {area, nullptr, nullptr, nullptr};
  const int canvas_strides[4] = {static_cast<int>(canvas_stride), 0, 0, 0};
  // The first scaler keeps the packed format, so scaler() sets no colour conversion for it. The
  // second scaler turns the whole canvas into the output format.
  SwsContext* to_area = scaler(to_bars_, crop_w, crop_h, packed_format, rects.destination.width(),
                               rects.destination.height(), packed_format, bt2020);
  SwsContext* to_output =
      scaler(canvas_to_output_, out_w, out_h, packed_format, out_w, out_h, out_format, bt2020);
  if (to_area == nullptr || to_output == nullptr) return Error{"sws_getContext"};
  if (Status scaled = scale(to_area, crop_w, crop_h, packed_format, crop_planes, crop_strides,
                            rects.destination.width(), rects.destination.height(), packed_format,
                            area_planes, canvas_strides);
      !scaled) {
    return scaled;
  }
  // The whole canvas, bars included, goes through the second scaler at unchanged size.
  const std::uint8_t* const canvas_planes[4] = {canvas_.data(), nullptr, nullptr, nullptr};
  return scale(to_output, out_w, out_h, packed_format, canvas_planes, canvas_strides, out_w, out_h,
               out_format, target.planes, target.strides);
}

}  // namespace kq
