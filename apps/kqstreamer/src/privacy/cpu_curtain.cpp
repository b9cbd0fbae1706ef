#include "privacy/cpu_curtain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kq {

void render_curtain_rows(const CurtainFrame& frame, const std::vector<std::uint8_t>& overlay,
                         std::uint8_t* out, std::uint32_t first_row, std::uint32_t end_row) {
  const auto width = static_cast<std::uint32_t>(frame.width);
  const auto height = static_cast<std::uint32_t>(frame.height);
  const std::size_t row_bytes = std::size_t{width} * 4;
  const bool has_overlay = width > 0 && height > 0 && overlay.size() == row_bytes * height;
  constexpr float kInv255 = 1.0f / 255.0f;
  for (std::uint32_t y = first_row; y < end_row && y < height; ++y) {
    // The overlay is sampled with linear filtering, clamped at its edges, at this row moved by
    // the floating offset: between two source rows with weight `f` on the lower one.
    const float source = static_cast<float>(y) + frame.overlay_shift;
    const float top = std::floor(source);
    const float f = source - top;
    const auto clamp_row = [height](float row) {
      return static_cast<std::uint32_t>(std::clamp(row, 0.0f, static_cast<float>(height - 1)));
    };
    const std::uint8_t* row0 = has_overlay ? overlay.data() + clamp_row(top) * row_bytes : nullptr;
    const std::uint8_t* row1 =
        has_overlay ? overlay.data() + clamp_row(top + 1.0f) * row_bytes : nullptr;
    std::uint8_t* dst = out + std::size_t{y} * row_bytes;
    const float py = static_cast<float>(y) + 0.5f;
    for (std::uint32_t x = 0; x < width; ++x) {
      CurtainRgb c = curtain_background(frame, static_cast<float>(x) + 0.5f, py);
      if (has_overlay) {
        const std::uint8_t* a = row0 + std::size_t{x} * 4;
        const std::uint8_t* b = row1 + std::size_t{x} * 4;
        if ((a[3] | b[3]) != 0) {
          const auto mix = [f, kInv255](std::uint8_t u, std::uint8_t v) {
            return (static_cast<float>(u) + (static_cast<float>(v) - static_cast<float>(u)) * f) *
                   kInv255;
          };
          c = curtain_blend(c, {mix(a[2], b[2]), mix(a[1], b[1]), mix(a[0], b[0])}, mix(a[3], b[3]));
        }
      }
      dst[0] = curtain_unorm8(c.b);
      dst[1] = curtain_unorm8(c.g);
      dst[2] = curtain_unorm8(c.r);
      dst[3] = 0xFF;
      dst += 4;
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
  const unsigned slices = threads();
  // Interleaved bands of 8 rows, so the busy middle (ring, texts) is shared out evenly.
  constexpr std::uint32_t kBand = 8;
  std::uint8_t* dst = out.data();
  auto job = [&frame, &overlay, dst, height, slices](unsigned slice) {
    for (std::uint32_t y = slice * kBand; y < height; y += slices * kBand) {
      render_curtain_rows(frame, overlay, dst, y, std::min(height, y + kBand));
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
