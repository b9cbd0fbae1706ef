#include "encode/bgra_to_yuv420.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kq {
namespace {

// BT.709 luma weights; limited range puts luma on 16..235 and chroma on 16..240. The weights
// are fixed-point with 15 fraction bits, so that they fit the 16-bit lanes of the vector code.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kLumaScale = 219.0 / 255.0 * 32768.0;
constexpr double kChromaScale = 224.0 / 255.0 * 32768.0;

constexpr int fixed(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

constexpr int kYr = fixed(kKr * kLumaScale);
constexpr int kYg = fixed(kKg * kLumaScale);
constexpr int kYb = fixed(kKb * kLumaScale);
constexpr int kYShift = 15;
constexpr int kYOffset = (16 << kYShift) + (1 << (kYShift - 1));

// Cb = (B - Y) / (2 (1 - Kb)), Cr = (R - Y) / (2 (1 - Kr)); the green weight is what makes a grey
// give exactly 128.
constexpr int kUb = fixed(0.5 * kChromaScale);
constexpr int kUr = fixed(-kKr / (2.0 * (1.0 - kKb)) * kChromaScale);
constexpr int kUg = -(kUb + kUr);
constexpr int kVr = fixed(0.5 * kChromaScale);
constexpr int kVb = fixed(-kKb / (2.0 * (1.0 - kKr)) * kChromaScale);
constexpr int kVg = -(kVr + kVb);
// Chroma is computed from sums of four pixels: two more fraction bits.
constexpr int kCShift = 17;
constexpr int kCOffset = (128 << kCShift) + (1 << (kCShift - 1));

// Luma of pixels [from, width) of one row.
inline void luma_row(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int from,
                     int width) {
  for (int x = from; x < width; ++x) {
    const std::uint8_t* p = in + 4 * x;
    out[x] = static_cast<std::uint8_t>((kYb * p[0] + kYg * p[1] + kYr * p[2] + kYOffset) >> kYShift);
  }
}

// Chroma samples [from, (width + 1) / 2) of one chroma row from two picture rows (the same row
// twice at an odd bottom edge); an odd last column stands for its missing neighbour.
inline void chroma_row(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                       const Yuv420Planes& out, std::ptrdiff_t offset, int from, int width) {
  const int samples = (width + 1) / 2;
  for (int cx = from; cx < samples; ++cx) {
    const std::uint8_t* p = a + 8 * cx;
    const std::uint8_t* q = b + 8 * cx;
    const int right = 2 * cx + 1 < width ? 4 : 0;
    const int bs = p[0] + p[right] + q[0] + q[right];
    const int gs = p[1] + p[right + 1] + q[1] + q[right + 1];
    const int rs = p[2] + p[right + 2] + q[2] + q[right + 2];
    const auto cb = static_cast<std::uint8_t>((kUb * bs + kUg * gs + kUr * rs + kCOffset) >> kCShift);
    const auto cr = static_cast<std::uint8_t>((kVb * bs + kVg * gs + kVr * rs + kCOffset) >> kCShift);
    if (out.interleaved) {
      out.u[offset + 2 * cx] = cb;
      out.u[offset + 2 * cx + 1] = cr;
    } else {
      out.u[offset + cx] = cb;
      out.v[offset + cx] = cr;
    }
  }
}

using RowPair = int (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                        const Yuv420Planes&, std::ptrdiff_t, int);

// Nothing done by vectors: the plain loops take every pixel.
int row_pair_none(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                  const Yuv420Planes&, std::ptrdiff_t, int) {
  return 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The vector steps, for processors with 256-bit integer vectors (chosen at run time). Each pixel
// is taken as two 16-bit pairs, (B, R) and (G, A), multiplied with the weights of each pair.

__attribute__((target("avx2"), always_inline)) inline __m256i low_bytes_of_words(__m256i v) {
  return _mm256_and_si256(v, _mm256_set1_epi32(0x00FF00FF));
}

// Luma of 8 pixels as 32-bit values.
__attribute__((target("avx2"), always_inline)) inline __m256i luma8(__m256i px) {
  const __m256i br = low_bytes_of_words(px);
  const __m256i ga = low_bytes_of_words(_mm256_srli_epi32(px, 8));
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((kYr << 16) | kYb)),
                                       _mm256_madd_epi16(ga, _mm256_set1_epi32(kYg)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kYOffset)), kYShift);
}

// 16 results of 32 bits (two registers) as 16 bytes in order.
__attribute__((target("avx2"), always_inline)) inline __m128i pack16(__m256i first, __m256i second) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0xD8);
  return _mm256_castsi256_si128(bytes);
}

// One chroma component of the 2 x 2 sums, in the low 32 bits of each 64-bit lane.
__attribute__((target("avx2"), always_inline)) inline __m256i chroma_of_sums(__m256i br, __m256i ga,
                                                                              int weight_b,
                                                                              int weight_g,
                                                                              int weight_r) {
  const __m256i br_weights = _mm256_set1_epi32((weight_r << 16) | (weight_b & 0xFFFF));
  const __m256i ga_weights = _mm256_set1_epi32(weight_g & 0xFFFF);
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, br_weights),
                                       _mm256_madd_epi16(ga, ga_weights));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kCOffset)), kCShift);
}

// Cb and Cr of 4 chroma samples from 8 pixels of each of two rows, as Cb Cr pairs of 32 bits.
__attribute__((target("avx2"), always_inline)) inline __m256i chroma4(__m256i pa, __m256i pb) {
  __m256i br = _mm256_add_epi16(low_bytes_of_words(pa), low_bytes_of_words(pb));
  __m256i ga = _mm256_add_epi16(low_bytes_of_words(_mm256_srli_epi32(pa, 8)),
                                low_bytes_of_words(_mm256_srli_epi32(pb, 8)));
  // Left and right neighbours added in the low half of each 64-bit lane.
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
  ga = _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32));
  const __m256i cb = chroma_of_sums(br, ga, kUb, kUg, kUr);
  const __m256i cr = chroma_of_sums(br, ga, kVb, kVg, kVr);
  return _mm256_blend_epi32(cb, _mm256_slli_epi64(cr, 32), 0xAA);
}

// 16 pixels of two rows a step: both luma rows (the second one only when `luma_b` is given) and
// 8 chroma samples. Returns how many pixels it did (a multiple of 16).
__attribute__((target("avx2"))) int row_pair_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                  std::uint8_t* luma_a, std::uint8_t* luma_b,
                                                  const Yuv420Planes& out, std::ptrdiff_t offset,
                                                  int width) {
  // Cb0 Cb1 ... Cb7 then Cr0 ... Cr7 out of Cb0 Cr0 Cb1 Cr1 ...
  const __m128i planar_order = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_a + x), pack16(luma8(a0), luma8(a1)));
    if (luma_b != nullptr) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(luma_b + x), pack16(luma8(b0), luma8(b1)));
    }
    const __m128i cbcr = pack16(chroma4(a0, b0), chroma4(a1, b1));
    if (out.interleaved) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.u + offset + x), cbcr);
    } else {
      const __m128i planar = _mm_shuffle_epi8(cbcr, planar_order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.u + offset + x / 2), planar);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.v + offset + x / 2),
                       _mm_unpackhi_epi64(planar, planar));
    }
  }
  return x;
}

RowPair best_row_pair() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? row_pair_avx2 : row_pair_none;
}
#else
RowPair best_row_pair() { return row_pair_none; }
#endif

}  // namespace

void bgra_to_yuv420(const std::uint8_t* bgra, std::ptrdiff_t stride, int width, int height,
                    int top, int bottom, const Yuv420Planes& out) {
  top = std::max(top & ~1, 0);
  bottom = std::min(bottom, height);
  if (width <= 0 || top >= bottom) return;
  static const RowPair vectors = best_row_pair();
  for (int y = top; y < bottom; y += 2) {
    const std::uint8_t* first = bgra + y * stride;
    const bool pair = y + 1 < bottom;
    const std::uint8_t* second = y + 1 < height ? first + stride : first;
    std::uint8_t* luma_first = out.y + y * out.y_stride;
    std::uint8_t* luma_second = pair ? luma_first + out.y_stride : nullptr;
    const std::ptrdiff_t chroma = (y / 2) * out.chroma_stride;
    const int done = vectors(first, second, luma_first, luma_second, out, chroma, width);
    luma_row(first, luma_first, done, width);
    if (pair) luma_row(second, luma_second, done, width);
    chroma_row(first, second, out, chroma, done / 2, width);
  }
}

}  // namespace kq
