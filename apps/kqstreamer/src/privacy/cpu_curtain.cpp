/*
 * Draws the privacy curtain on the processor. make_curtain_columns precomputes per-column terms
 * once per frame. render_curtain_rows builds each row as float planes in a fixed order: background
 * and halo, grid, rings, light bar, border, overlay. It then packs the row into opaque bytes.
 * render_curtain_reference computes the same picture pixel by pixel through curtain_background.
 * CpuCurtainRenderer keeps worker threads; render publishes one job under a new generation, runs
 * slice 0 itself and waits until every worker has finished before returning.
 */
#include "privacy/cpu_curtain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace kq {
namespace {

inline float saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Hermite ease between e0 and e1. Example: at t = 0.25 it returns 0.15625, and at t = 0.5 it
// returns 0.5.
inline float smoothstep(float e0, float e1, float x) {
  const float t = saturate((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

// Truncation toward zero, corrected for negative inputs. Example: −1.5 truncates to −1, which is
// above −1.5, so the result is −2.
inline float floor_fast(float v) {
  const float t = static_cast<float>(static_cast<long long>(v));
  return t > v ? t - 1.0f : t;
}

// Distance in pixels from p to the nearest whole multiple of the grid spacing.
inline float grid_distance(float p, float grid) {
  // Example with grid 32 and p = 40: u = 0.75, |0.75 − 0.5| · 32 = 8, the distance to 32. With p =
  // 32 the result is 0.
  const float u = p / grid - 0.5f;
  return std::fabs(u - floor_fast(u) - 0.5f) * grid;
}

inline std::uint8_t unorm8(float v) {
  // Written as !(v > 0) so that NaN, as well as negatives, gives 0. In-range values round half up.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

// The overlay's two source rows for output row y (linear filtering, clamped), or none.
struct OverlayRows {
  const std::uint8_t* top = nullptr;
  const std::uint8_t* bottom = nullptr;
  float f = 0;
};

OverlayRows overlay_rows(const CurtainFrame& frame, const std::vector<std::uint8_t>& overlay,
                         std::uint32_t y) {
  const auto width = static_cast<std::uint32_t>(frame.width);
  const auto height = static_cast<std::uint32_t>(frame.height);
  const std::size_t row_bytes = std::size_t{width} * 4;
  // A zero-sized frame or an overlay of any other size yields no rows, which means no overlay.
  if (width == 0 || height == 0 || overlay.size() != row_bytes * height) return {};
  // Example: y = 10 with a shift of 2.3 gives source row 12.3, so the rows are 12 and 13 with f ≈
  // 0.3. Rows above or below the picture clamp to its first or last row.
  const float source = static_cast<float>(y) + frame.overlay_shift;
  const float top = std::floor(source);
  const auto clamp_row = [height](float row) {
    return static_cast<std::size_t>(std::clamp(row, 0.0f, static_cast<float>(height - 1)));
  };
  return {overlay.data() + clamp_row(top) * row_bytes,
          overlay.data() + clamp_row(top + 1.0f) * row_bytes, source - top};
}

inline CurtainRgb blend_overlay(CurtainRgb c, const OverlayRows& rows, std::uint32_t x) {
  const std::uint8_t* a = rows.top + std::size_t{x} * 4;
  const std::uint8_t* b = rows.bottom + std::size_t{x} * 4;
  // Both rows fully transparent at this column: the colour passes unchanged.
  if ((a[3] | b[3]) == 0) return c;
  constexpr float kInv255 = 1.0f / 255.0f;
  const float f = rows.f;
  const auto mix = [f](std::uint8_t u, std::uint8_t v) {
    return (static_cast<float>(u) + (static_cast<float>(v) - static_cast<float>(u)) * f) * kInv255;
  };
  // Overlay bytes are in B, G, R, A order, so index 2 is red. Each channel and the alpha are
  // interpolated between the two rows by f and then normalised to 0..1.
  return curtain_blend(c, {mix(a[2], b[2]), mix(a[1], b[1]), mix(a[0], b[0])}, mix(a[3], b[3]));
}

// Byte order B, G, R, then an opaque alpha, matching store_row.
inline void store(std::uint8_t* dst, CurtainRgb c) {
  dst[0] = unorm8(c.b);
  dst[1] = unorm8(c.g);
  dst[2] = unorm8(c.r);
  dst[3] = 0xFF;
}

// exp(−14) is about 8.3e−7, so a Gaussian term whose exponent reaches 14 is below 1e−6 and is
// skipped.
constexpr float kNegligibleExponent = 14.0f;
constexpr float kGridReach = 1.35f;   // grid lines are this many pixels wide on each side
constexpr float kBorderReach = 4.0f;  // the border fades out this far from the edge

// Branch-free UNORM conversion of a finite channel (vectorises).
inline std::uint8_t unorm8_clamped(float v) {
  return static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f);
}

}  // namespace

CurtainColumns make_curtain_columns(const CurtainFrame& f) {
  const auto width = static_cast<std::size_t>(f.width);
  CurtainColumns c;
  c.dx.resize(width);
  c.grid.resize(width);
  c.halo.resize(width);
  c.bar.resize(width);
  c.glow.resize(width);
  c.edge.resize(width);
  bool in_bar = false;
  for (std::size_t x = 0; x < width; ++x) {
    // Sampled at pixel centres. dx is measured from the centre cx in units of m.
    const float px = static_cast<float>(x) + 0.5f;
    const float dx = (px - f.cx) / f.m;
    c.dx[x] = dx;
    c.grid[x] = grid_distance(px, f.grid);
    // grid_columns and border_columns list the only columns that can be lit when the row itself is
    // far from a grid line or from the top and bottom edges.
    if (c.grid[x] < kGridReach) c.grid_columns.push_back(static_cast<std::uint32_t>(x));
    c.halo[x] = std::exp(-16.0f * dx * dx);
    const float bx = std::fabs(px - 0.5f * f.width);
    // Example: width 1920 and bar_w 400 give bx < 200 for x = 760..1159, so bar_first is 760 and
    // bar_end is 1160.
    const bool bar = bx < 0.5f * f.bar_w;
    // Full strength inside 0.46·bar_w, fading to 0 at the bar's half-width.
    c.bar[x] = bar ? 1.0f - smoothstep(0.46f * f.bar_w, 0.5f * f.bar_w, bx) : 0.0f;
    if (bar && !in_bar) c.bar_first = static_cast<std::uint32_t>(x);
    if (bar) c.bar_end = static_cast<std::uint32_t>(x + 1);
    in_bar = in_bar || bar;
    // A Gaussian around the bar head, 0.14·bar_w wide.
    const float q = (px - f.bar_head) / (0.14f * f.bar_w);
    c.glow[x] = std::exp(-q * q);
    c.edge[x] = std::min(px, f.width - px);
    if (c.edge[x] < kBorderReach) c.border_columns.push_back(static_cast<std::uint32_t>(x));
  }
  return c;
}

namespace {

// The background darkening outwards plus the halo for one row (a plain loop that vectorises).
void base_row(std::uint32_t width, float dy2, float halo_row, const float* __restrict dx,
              const float* __restrict halo_column, float* __restrict r_out,
              float* __restrict g_out, float* __restrict b_out, float* __restrict radius) {
  // Also stores each pixel's radius, which the grid and ring steps reuse. Darkening is complete at
  // r ≥ 1/1.15 ≈ 0.87, and the halo adds to green and blue only.
  for (std::uint32_t x = 0; x < width; ++x) {
    const float r = std::sqrt(dx[x] * dx[x] + dy2);
    radius[x] = r;
    const float s = saturate(1.15f * r);
    const float halo = halo_column[x] * halo_row;
    r_out[x] = 0.035f + (0.018f - 0.035f) * s;
    g_out[x] = 0.075f + (0.032f - 0.075f) * s + 0.78f * halo;
    b_out[x] = 0.11f + (0.045f - 0.11f) * s + halo;
  }
}

// One row of float planes as opaque B8G8R8A8 pixels, one 32-bit word each (B in the low byte
// in memory on the little-endian processors both builds run on; a plain loop that vectorises),
// then copied to the picture.
void store_row(std::uint32_t width, const float* __restrict r, const float* __restrict g,
               const float* __restrict b, std::uint32_t* __restrict words, std::uint8_t* dst) {
  // Rounds like unorm8 after clamping. The words are assembled in the thread's scratch buffer,
  // then the whole row is copied with one memcpy.
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto u8 = [](float v) {
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f));
    };
    words[x] = u8(b[x]) | (u8(g[x]) << 8) | (u8(r[x]) << 16) | 0xFF000000u;
  }
  std::memcpy(dst, words, std::size_t{width} * 4);
}

// One row's colours as planes of floats while the terms are added.
struct RowPlanes {
  std::vector<float> r, g, b, radius;
  std::vector<std::uint32_t> words;
  // The scratch buffers are thread-local, so resizing to an unchanged width allocates nothing.
  void resize(std::size_t n) {
    words.resize(n);
    r.resize(n);
    g.resize(n);
    b.resize(n);
    radius.resize(n);
  }
};

}  // namespace

void render_curtain_rows(const CurtainFrame& f, const CurtainColumns& columns,
                         const std::vector<std::uint8_t>& overlay, std::uint8_t* out,
                         std::uint32_t first_row, std::uint32_t end_row) {
  const auto width = static_cast<std::uint32_t>(f.width);
  const auto height = static_cast<std::uint32_t>(f.height);
  // Columns built for another width, or a zero width, draw nothing.
  if (columns.dx.size() != width || width == 0) return;
  // One scratch set per thread, so slices running in parallel never share planes.
  thread_local RowPlanes planes;
  planes.resize(width);
  // Separate arrays that never overlap (said to the compiler so that the loops vectorise).
  float* __restrict const pr = planes.r.data();
  float* __restrict const pg = planes.g.data();
  float* __restrict const pb = planes.b.data();
  float* __restrict const radius = planes.radius.data();
  const float* __restrict const cdx = columns.dx.data();
  const float* __restrict const chalo = columns.halo.data();
  const float halo_scale = 0.38f * f.pulse;
  const float breath_phase = 0.9f * f.time;
  // The rings reach no further than this from the centre (their terms are below 1e-6 beyond).
  const float ring_outer = 0.183f + std::sqrt(kNegligibleExponent) / 130.0f;

  for (std::uint32_t y = first_row; y < end_row && y < height; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    const float dy = (py - f.cy) / f.m;
    const float dy2 = dy * dy;
    // The halo factorises as halo_column · exp(−16·dy²), with the pulse scaling folded into the
    // row part.
    const float halo_row = std::exp(-16.0f * dy2) * halo_scale;

    // Background darkening outwards and the halo, everywhere.
    base_row(width, dy2, halo_row, cdx, chalo, pr, pg, pb, radius);

    // The breathing grid, on the lines only.
    const float grid_row = grid_distance(py, f.grid);
    const auto grid_at = [&](std::uint32_t x) {
      const float fade = 1.0f - saturate(0.85f * radius[x]);
      const float gmin = std::min(columns.grid[x], grid_row);
      // Nothing is added beyond radius 1/0.85 ≈ 1.18, or farther than kGridReach from both lines.
      if (fade <= 0.0f || gmin >= kGridReach) return;
      const float line = 1.0f - smoothstep(0.0f, kGridReach, gmin);
      // The breathing factor runs from −0.1 to 1 as time and radius change the sine.
      const float k = line * 0.055f * (0.45f + 0.55f * std::sin(breath_phase + 3.0f * radius[x])) * fade;
      pg[x] += 0.55f * k;
      pb[x] += 0.78f * k;
    };
    // On a row near a horizontal line every column can be lit. Elsewhere gmin is below kGridReach
    // only on the listed columns, so the result is the same with fewer iterations.
    if (grid_row < kGridReach) {
      for (std::uint32_t x = 0; x < width; ++x) grid_at(x);
    } else {
      for (std::uint32_t x : columns.grid_columns) grid_at(x);
    }

    // The two rings, only across the columns they can reach on this row.
    if (std::fabs(dy) < ring_outer) {
      // The half-chord of the outer bound in pixels, padded by 1 and 2 pixels and clamped to [0,
      // width]. Example: dy = 0, m = 500, cx = 960 gives columns 853 to 1066.
      const float half = std::sqrt(ring_outer * ring_outer - dy2) * f.m;
      const auto x0 = static_cast<std::uint32_t>(std::clamp(f.cx - half - 1.0f, 0.0f, f.width));
      const auto x1 = static_cast<std::uint32_t>(std::clamp(f.cx + half + 2.0f, 0.0f, f.width));
      for (std::uint32_t x = x0; x < x1; ++x) {
        const float r = radius[x];
        const float k1 = (r - 0.155f) * 95.0f;
        if (k1 * k1 < kNegligibleExponent) {
          const float ring = std::exp(-k1 * k1);
          // s1 peaks at angle ring_a and s2 at −ring_b. The 4th and 6th powers narrow these two
          // highlights.
          const float a = std::atan2(dy, cdx[x]);
          const float s1 = 0.5f + 0.5f * std::cos(a - f.ring_a);
          const float s2 = 0.5f + 0.5f * std::cos(a + f.ring_b);
          const float s1_2 = s1 * s1;
          const float s2_3 = s2 * s2 * s2;
          const float k = ring * ((0.35f + 0.65f * s1_2 * s1_2) + 0.35f * s2_3 * s2_3) * 0.95f;
          pg[x] += 0.83f * k;
          pb[x] += k;
        }
        const float k2 = (r - 0.183f) * 130.0f;
        if (k2 * k2 < kNegligibleExponent) {
          const float k = std::exp(-k2 * k2) * 0.25f * f.pulse;
          pg[x] += 0.58f * k;
          pb[x] += k;
        }
      }
    }

    // The light bar and its glowing head.
    const float by = std::fabs(py - f.bar_cy);
    if (by < 1.6f * f.bar_h) {
      // The strength fades from full at 0.4·bar_h to 0 at bar_h, so rows between bar_h and
      // 1.6·bar_h add nothing.
      const float track_row = 1.0f - smoothstep(0.4f * f.bar_h, f.bar_h, by);
      for (std::uint32_t x = columns.bar_first; x < columns.bar_end; ++x) {
        const float track = track_row * columns.bar[x];
        const float t = 0.85f * track;
        // Each channel moves toward the track colour by 85% of the track strength, then the glow
        // is added on top.
        pr[x] += (0.05f - pr[x]) * t;
        pg[x] += (0.16f - pg[x]) * t;
        pb[x] += (0.22f - pb[x]) * t;
        const float glow = columns.glow[x] * track * 1.15f;
        pg[x] += 0.88f * glow;
        pb[x] += glow;
      }
    }

    // The border.
    const float edge_row = std::min(py, f.height - py);
    const auto border_at = [&](std::uint32_t x) {
      const float e = std::min(columns.edge[x], edge_row);
      if (e >= kBorderReach) return;
      // Strength is 0.45 within 1.5 px of an edge, fading to 0 at 4 px.
      const float t = 0.45f * (1.0f - smoothstep(1.5f, 4.0f, e));
      pr[x] += (0.0f - pr[x]) * t;
      pg[x] += (0.72f - pg[x]) * t;
      pb[x] += (0.95f - pb[x]) * t;
    };
    // The same shortcut as the grid: only rows near the top or bottom need every column.
    if (edge_row < kBorderReach) {
      for (std::uint32_t x = 0; x < width; ++x) border_at(x);
    } else {
      for (std::uint32_t x : columns.border_columns) border_at(x);
    }

    // The floating overlay, where it is not transparent.
    const OverlayRows rows = overlay_rows(f, overlay, y);
    if (rows.top != nullptr) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Skipped columns match what blend_overlay would return for them anyway.
        if ((rows.top[std::size_t{x} * 4 + 3] | rows.bottom[std::size_t{x} * 4 + 3]) == 0) continue;
        const CurtainRgb c = blend_overlay({pr[x], pg[x], pb[x]}, rows, x);
        pr[x] = c.r;
        pg[x] = c.g;
        pb[x] = c.b;
      }
    }

    // Row y goes to offset y·width·4, so slices write disjoint rows of the shared output.
    store_row(width, pr, pg, pb, planes.words.data(), out + std::size_t{y} * width * 4);
  }
}

// Uses no column tables and no thread-local scratch. It requires `out` to hold width·height·4
// bytes.
void render_curtain_reference(const CurtainFrame& frame, const std::vector<std::uint8_t>& overlay,
                              std::uint8_t* out) {
  const auto width = static_cast<std::uint32_t>(frame.width);
  const auto height = static_cast<std::uint32_t>(frame.height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const OverlayRows rows = overlay_rows(frame, overlay, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      CurtainRgb c = curtain_background(frame, static_cast<float>(x) + 0.5f,
                                        static_cast<float>(y) + 0.5f);
      if (rows.top != nullptr) c = blend_overlay(c, rows, x);
      store(out + (std::size_t{y} * width + x) * 4, c);
    }
  }
}

CpuCurtainRenderer::CpuCurtainRenderer(unsigned threads) {
  // hardware_concurrency may report 0, which the clamp raises to 1. The calling thread is slice 0,
  // so threads − 1 workers are started, with worker i running slice i.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

CpuCurtainRenderer::~CpuCurtainRenderer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // quit_ is set under the lock so a waiting worker's predicate sees it. Workers return only on
    // quit_, so the joins end once each worker has finished its current job.
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void CpuCurtainRenderer::worker_loop(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    std::function<void(unsigned)> job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      // `seen` ensures each generation runs once per worker, even after a spurious wakeup.
      start_.wait(guard, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      // The job is copied under the lock, so render clearing job_ later cannot affect a worker
      // still running it.
      job = job_;
    }
    job(index);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The last worker to finish wakes render.
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void CpuCurtainRenderer::render(std::uint32_t width, std::uint32_t height, float time_sec,
                                const std::vector<std::uint8_t>& overlay,
                                std::vector<std::uint8_t>& out) {
  // The output is resized before the zero test, so a zero-sized request leaves it empty.
  out.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0) return;
  const CurtainFrame frame = make_curtain_frame(width, height, time_sec);
  const CurtainColumns columns = make_curtain_columns(frame);
  const unsigned slices = threads();
  // Interleaved bands of 8 rows, so the busy middle (ring, texts) is shared out evenly.
  constexpr std::uint32_t kBand = 8;
  std::uint8_t* dst = out.data();
  // frame, columns and overlay are captured by reference. This holds only because render waits for
  // pending_ to reach 0 before they go out of scope. Example with 4 slices: slice 1 draws rows
  // 8–15, 40–47, and so on.
  auto job = [&frame, &columns, &overlay, dst, height, slices](unsigned slice) {
    for (std::uint32_t y = slice * kBand; y < height; y += slices * kBand) {
      render_curtain_rows(frame, columns, overlay, dst, y, std::min(height, y + kBand));
    }
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_ = job;
    // Only workers are counted; the caller's own slice runs outside the count.
    pending_ = static_cast<unsigned>(workers_.size());
    // The new generation is what releases each worker's wait.
    ++generation_;
  }
  start_.notify_all();
  job(0);
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [&] { return pending_ == 0; });
  // Cleared under the lock once all workers have finished, dropping the last copy of the job.
  job_ = nullptr;
}

}  // namespace kq
