#include "privacy/cpu_curtain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kq {
namespace {

inline float saturate(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

inline float smoothstep(float e0, float e1, float x) {
  const float t = saturate((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

inline float floor_fast(float v) {
  const float t = static_cast<float>(static_cast<long long>(v));
  return t > v ? t - 1.0f : t;
}

// Distance in pixels from p to the nearest whole multiple of the grid spacing.
inline float grid_distance(float p, float grid) {
  const float u = p / grid - 0.5f;
  return std::fabs(u - floor_fast(u) - 0.5f) * grid;
}

inline std::uint8_t unorm8(float v) {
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
  if (width == 0 || height == 0 || overlay.size() != row_bytes * height) return {};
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
  if ((a[3] | b[3]) == 0) return c;
  constexpr float kInv255 = 1.0f / 255.0f;
  const float f = rows.f;
  const auto mix = [f](std::uint8_t u, std::uint8_t v) {
    return (static_cast<float>(u) + (static_cast<float>(v) - static_cast<float>(u)) * f) * kInv255;
  };
  return curtain_blend(c, {mix(a[2], b[2]), mix(a[1], b[1]), mix(a[0], b[0])}, mix(a[3], b[3]));
}

inline void store(std::uint8_t* dst, CurtainRgb c) {
  dst[0] = unorm8(c.b);
  dst[1] = unorm8(c.g);
  dst[2] = unorm8(c.r);
  dst[3] = 0xFF;
}

constexpr float kNegligibleExponent = 14.0f;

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
  for (std::size_t x = 0; x < width; ++x) {
    const float px = static_cast<float>(x) + 0.5f;
    const float dx = (px - f.cx) / f.m;
    c.dx[x] = dx;
    c.grid[x] = grid_distance(px, f.grid);
    c.halo[x] = std::exp(-16.0f * dx * dx);
    const float bx = std::fabs(px - 0.5f * f.width);
    c.bar[x] = bx < 0.5f * f.bar_w ? 1.0f - smoothstep(0.46f * f.bar_w, 0.5f * f.bar_w, bx) : 0.0f;
    const float q = (px - f.bar_head) / (0.14f * f.bar_w);
    c.glow[x] = std::exp(-q * q);
    c.edge[x] = std::min(px, f.width - px);
  }
  return c;
}

void render_curtain_rows(const CurtainFrame& f, const CurtainColumns& columns,
                         const std::vector<std::uint8_t>& overlay, std::uint8_t* out,
                         std::uint32_t first_row, std::uint32_t end_row) {
  const auto width = static_cast<std::uint32_t>(f.width);
  const auto height = static_cast<std::uint32_t>(f.height);
  if (columns.dx.size() != width) return;
  const float halo_scale = 0.38f * f.pulse;
  const float breath_phase = 0.9f * f.time;
  for (std::uint32_t y = first_row; y < end_row && y < height; ++y) {
    const OverlayRows rows = overlay_rows(f, overlay, y);
    const float py = static_cast<float>(y) + 0.5f;
    const float dy = (py - f.cy) / f.m;
    const float dy2 = dy * dy;
    const float halo_row = std::exp(-16.0f * dy2) * halo_scale;
    const float grid_row = grid_distance(py, f.grid);
    const float by = std::fabs(py - f.bar_cy);
    const bool bar_row = by < 1.6f * f.bar_h;
    const float bar_track_row = 1.0f - smoothstep(0.4f * f.bar_h, f.bar_h, by);
    const float edge_row = std::min(py, f.height - py);
    std::uint8_t* dst = out + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      const float dx = columns.dx[x];
      const float r2 = dx * dx + dy2;
      const float r = std::sqrt(r2);
      const float s = saturate(1.15f * r);
      CurtainRgb bg{0.035f + (0.018f - 0.035f) * s, 0.075f + (0.032f - 0.075f) * s,
                    0.11f + (0.045f - 0.11f) * s};
      const float gmin = std::min(columns.grid[x], grid_row);
      if (gmin < 1.35f) {
        const float fade = 1.0f - saturate(0.85f * r);
        if (fade > 0.0f) {
          const float line = 1.0f - smoothstep(0.0f, 1.35f, gmin);
          const float k = line * 0.055f * (0.45f + 0.55f * std::sin(breath_phase + 3.0f * r)) * fade;
          bg.g += 0.55f * k;
          bg.b += 0.78f * k;
        }
      }
      const float halo = columns.halo[x] * halo_row;
      bg.g += 0.78f * halo;
      bg.b += halo;
      const float k1 = (r - 0.155f) * 95.0f;
      if (k1 * k1 < kNegligibleExponent) {
        const float ring = std::exp(-k1 * k1);
        const float a = std::atan2(dy, dx);
        const float s1 = 0.5f + 0.5f * std::cos(a - f.ring_a);
        const float s2 = 0.5f + 0.5f * std::cos(a + f.ring_b);
        const float s1_2 = s1 * s1;
        const float s2_3 = s2 * s2 * s2;
        const float k = ring * ((0.35f + 0.65f * s1_2 * s1_2) + 0.35f * s2_3 * s2_3) * 0.95f;
        bg.g += 0.83f * k;
        bg.b += k;
      }
      const float k2 = (r - 0.183f) * 130.0f;
      if (k2 * k2 < kNegligibleExponent) {
        const float k = std::exp(-k2 * k2) * 0.25f * f.pulse;
        bg.g += 0.58f * k;
        bg.b += k;
      }
      if (bar_row && columns.bar[x] > 0.0f) {
        const float track = bar_track_row * columns.bar[x];
        const float t = 0.85f * track;
        bg.r += (0.05f - bg.r) * t;
        bg.g += (0.16f - bg.g) * t;
        bg.b += (0.22f - bg.b) * t;
        const float glow = columns.glow[x] * track * 1.15f;
        bg.g += 0.88f * glow;
        bg.b += glow;
      }
      const float e = std::min(columns.edge[x], edge_row);
      if (e < 4.0f) {
        const float t = 0.45f * (1.0f - smoothstep(1.5f, 4.0f, e));
        bg.r += (0.0f - bg.r) * t;
        bg.g += (0.72f - bg.g) * t;
        bg.b += (0.95f - bg.b) * t;
      }
      store(dst, rows.top != nullptr ? blend_overlay(bg, rows, x) : bg);
    }
  }
}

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
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

CpuCurtainRenderer::~CpuCurtainRenderer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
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
      start_.wait(guard, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      job = job_;
    }
    job(index);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void CpuCurtainRenderer::render(std::uint32_t width, std::uint32_t height, float time_sec,
                                const std::vector<std::uint8_t>& overlay,
                                std::vector<std::uint8_t>& out) {
  out.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0) return;
  const CurtainFrame frame = make_curtain_frame(width, height, time_sec);
  const CurtainColumns columns = make_curtain_columns(frame);
  const unsigned slices = threads();
  // Interleaved bands of 8 rows, so the busy middle (ring, texts) is shared out evenly.
  constexpr std::uint32_t kBand = 8;
  std::uint8_t* dst = out.data();
  auto job = [&frame, &columns, &overlay, dst, height, slices](unsigned slice) {
    for (std::uint32_t y = slice * kBand; y < height; y += slices * kBand) {
      render_curtain_rows(frame, columns, overlay, dst, y, std::min(height, y + kBand));
    }
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    job_ = job;
    pending_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  job(0);
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [&] { return pending_ == 0; });
  job_ = nullptr;
}

}  // namespace kq
