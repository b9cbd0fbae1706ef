/*
 * Converts BGRA pixels to 8-bit limited-range BT.709 YUV 4:2:0 for a band of rows, writing either
 * separate U and V planes or interleaved Cb and Cr pairs into out.u. Weights are fixed-point
 * integers with 16 fraction bits, and each chroma sample comes from the sum of a 2×2 pixel block
 * with two more fraction bits. bgra_to_yuv420 clamps the band and then runs the row loops through
 * a pointer chosen on its first call: on x86-64 an AVX2-targeted copy when the processor supports
 * it, otherwise the plain copy, both built from the same inlined loops.
 */
#include "video/bgra_to_yuv420.h"

#include <algorithm>

namespace kq {
namespace {

// BT.709 luma weights; limited range puts luma on 16..235 and chroma on 16..240.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
// The green weight is defined as the remainder, so the three weights sum to exactly 1.
constexpr double kKg = 1.0 - kKr - kKb;
// 219/255 maps 0..255 onto the 219 luma steps, so white gives about 219 + 16.5, which floors to
// 235, and black gives 16.
constexpr double kLumaScale = 219.0 / 255.0 * 65536.0;    // 16 fraction bits
constexpr double kChromaScale = 224.0 / 255.0 * 65536.0;

// Rounds half away from zero, so fixed(2.5) is 3 and fixed(-2.5) is -3.
constexpr int fixed(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

constexpr int kYr = fixed(kKr * kLumaScale);
constexpr int kYg = fixed(kKg * kLumaScale);
constexpr int kYb = fixed(kKb * kLumaScale);
// The extra 1 << 15 makes the final shift by 16 round to the nearest value instead of truncating.
constexpr int kYOffset = (16 << 16) + (1 << 15);

// Cb = (B - Y) / (2 (1 - Kb)), Cr = (R - Y) / (2 (1 - Kr)); the green weight is what makes a grey
// give exactly 128.
constexpr int kUb = fixed(0.5 * kChromaScale);
constexpr int kUr = fixed(-kKr / (2.0 * (1.0 - kKb)) * kChromaScale);
// Each chroma weight set sums to zero, so for a grey pixel r = g = b the weighted sum cancels and
// kCOffset >> 18 gives exactly 128.
constexpr int kUg = -(kUb + kUr);
constexpr int kVr = fixed(0.5 * kChromaScale);
constexpr int kVb = fixed(-kKb / (2.0 * (1.0 - kKr)) * kChromaScale);
constexpr int kVg = -(kVr + kVb);
// Chroma is computed from sums of four pixels: two more fraction bits.
constexpr int kCOffset = (128 << 18) + (1 << 17);

// Bytes are read as B, G, R and alpha at p[0..3]; alpha is ignored. The result stays within
// 16..235, so the cast never wraps.
inline __attribute__((always_inline)) void luma_row(const std::uint8_t* __restrict in,
                                                    std::uint8_t* __restrict out, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* p = in + 4 * x;
    out[x] = static_cast<std::uint8_t>((kYb * p[0] + kYg * p[1] + kYr * p[2] + kYOffset) >> 16);
  }
}

// One chroma row from two picture rows (the same row twice at an odd bottom edge).
template <bool kInterleaved>
inline __attribute__((always_inline)) void chroma_row(const std::uint8_t* __restrict a,
                                                      const std::uint8_t* __restrict b,
                                                      std::uint8_t* __restrict u,
                                                      std::uint8_t* __restrict v, int width) {
  const int pairs = width / 2;
  // Each pass reads two neighbouring pixels 8 bytes apart from both rows. The shift by 18 removes
  // the 16 fraction bits and divides the four-pixel sum by 4.
  for (int cx = 0; cx < pairs; ++cx) {
    const std::uint8_t* p = a + 8 * cx;
    const std::uint8_t* q = b + 8 * cx;
    const int bs = p[0] + p[4] + q[0] + q[4];
    const int gs = p[1] + p[5] + q[1] + q[5];
    const int rs = p[2] + p[6] + q[2] + q[6];
    const auto cb = static_cast<std::uint8_t>((kUb * bs + kUg * gs + kUr * rs + kCOffset) >> 18);
    const auto cr = static_cast<std::uint8_t>((kVb * bs + kVg * gs + kVr * rs + kCOffset) >> 18);
    if constexpr (kInterleaved) {
      u[2 * cx] = cb;
      u[2 * cx + 1] = cr;
    } else {
      u[cx] = cb;
      v[cx] = cr;
    }
  }
  if (width % 2 != 0) {  // the last column stands for its missing neighbour
    const std::uint8_t* p = a + 8 * pairs;
    const std::uint8_t* q = b + 8 * pairs;
    // Doubling the single column keeps the sum on the same four-sample scale as the full pairs.
    const int bs = 2 * (p[0] + q[0]);
    const int gs = 2 * (p[1] + q[1]);
    const int rs = 2 * (p[2] + q[2]);
    const auto cb = static_cast<std::uint8_t>((kUb * bs + kUg * gs + kUr * rs + kCOffset) >> 18);
    const auto cr = static_cast<std::uint8_t>((kVb * bs + kVg * gs + kVr * rs + kCOffset) >> 18);
    if constexpr (kInterleaved) {
      u[2 * pairs] = cb;
      u[2 * pairs + 1] = cr;
    } else {
      u[pairs] = cb;
      v[pairs] = cr;
    }
  }
}

inline __attribute__((always_inline)) void convert_rows(const std::uint8_t* bgra,
                                                        std::ptrdiff_t stride, int width,
                                                        int height, int top, int bottom,
                                                        const Yuv420Planes& out) {
  // Rows advance in pairs from an even top, and each pair gives one chroma row.
  for (int y = top; y < bottom; y += 2) {
    const std::uint8_t* first = bgra + y * stride;
    // At the picture's odd bottom edge the first row stands in for the missing one. A band that
    // ends at an odd bottom still reads the real next row for chroma, although it writes that
    // row's luma only when it lies inside the band.
    const std::uint8_t* second = y + 1 < height ? first + stride : first;
    luma_row(first, out.y + y * out.y_stride, width);
    if (y + 1 < bottom) luma_row(second, out.y + (y + 1) * out.y_stride, width);
    // Chroma row y / 2: the chroma planes hold (height + 1) / 2 rows of (width + 1) / 2 samples,
    // and each sample takes two bytes when interleaved.
    const std::ptrdiff_t chroma = (y / 2) * out.chroma_stride;
    if (out.interleaved) {
      chroma_row<true>(first, second, out.u + chroma, nullptr, width);
    } else {
      chroma_row<false>(first, second, out.u + chroma, out.v + chroma, width);
    }
  }
}

// A non-inlined entry point, so it can be stored in the ConvertRows pointer alongside the AVX2
// copy.
void convert_rows_plain(const std::uint8_t* bgra, std::ptrdiff_t stride, int width, int height,
                        int top, int bottom, const Yuv420Planes& out) {
  convert_rows(bgra, stride, width, height, top, bottom, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loops for processors with 256-bit vectors (chosen at run time).
__attribute__((target("avx2"))) void convert_rows_avx2(const std::uint8_t* bgra,
                                                       std::ptrdiff_t stride, int width,
                                                       int height, int top, int bottom,
                                                       const Yuv420Planes& out) {
  convert_rows(bgra, stride, width, height, top, bottom, out);
}

using ConvertRows = void (*)(const std::uint8_t*, std::ptrdiff_t, int, int, int, int,
                             const Yuv420Planes&);
ConvertRows best_convert_rows() {
  // __builtin_cpu_init must run before __builtin_cpu_supports is asked.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? convert_rows_avx2 : convert_rows_plain;
}
#endif

}  // namespace

void bgra_to_yuv420(const std::uint8_t* bgra, std::ptrdiff_t stride, int width, int height,
                    int top, int bottom, const Yuv420Planes& out) {
  // An odd top is rounded down to the even row of its pair, so top 3 also rewrites row 2; a
  // negative top becomes 0 and bottom is clamped to the height. An empty band or a width of zero
  // or less returns without writing.
  top = std::max(top & ~1, 0);
  bottom = std::min(bottom, height);
  if (width <= 0 || top >= bottom) return;
#if defined(__x86_64__) && defined(__GNUC__)
  // The function-local static is initialised once, thread-safely, on the first call, so the
  // processor is probed only once.
  static const ConvertRows convert = best_convert_rows();
  convert(bgra, stride, width, height, top, bottom, out);
#else
  convert_rows_plain(bgra, stride, width, height, top, bottom, out);
#endif
}

}  // namespace kq
