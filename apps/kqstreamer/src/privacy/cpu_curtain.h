// The privacy curtain drawn on the processor: every pixel through curtain_background, the
// overlay (emblem and texts, straight-alpha B8G8R8A8 bytes of the same size) blended in with the
// floating offset, written as opaque B8G8R8A8 bytes. Rows are spread over worker threads that
// live as long as the renderer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "privacy/curtain_pixel.h"

namespace kq {

// What depends only on the column, for one frame: the per-pixel terms that separate into a
// column part and a row part are computed once per column.
struct CurtainColumns {
  std::vector<float> dx;      // (px - cx) / m
  std::vector<float> grid;    // distance to the nearest vertical grid line
  std::vector<float> halo;    // exp(-16 dx^2)
  std::vector<float> bar;     // the light bar's horizontal track (0 outside the bar)
  std::vector<float> glow;    // the bar head's glow across the columns
  std::vector<float> edge;    // distance to the left or right edge
  std::vector<std::uint32_t> grid_columns;    // columns on a vertical grid line
  std::vector<std::uint32_t> border_columns;  // columns within the border's reach
  std::uint32_t bar_first = 0;                // columns [bar_first, bar_end) cross the bar
  std::uint32_t bar_end = 0;
};
CurtainColumns make_curtain_columns(const CurtainFrame& frame);

// Draws rows [first_row, end_row) of a width x height curtain at clock t into `out` (rows of
// width x 4 bytes). `overlay` holds width x height x 4 straight-alpha bytes, or is empty (or of
// another size) for none; it is sampled only inside its bounds. The result is that of
// curtain_background and curtain_blend per pixel, computed with the separable terms shared.
void render_curtain_rows(const CurtainFrame& frame, const CurtainColumns& columns,
                         const std::vector<std::uint8_t>& overlay, std::uint8_t* out,
                         std::uint32_t first_row, std::uint32_t end_row);

// The reference drawing: curtain_background and curtain_blend for every pixel, one at a time.
void render_curtain_reference(const CurtainFrame& frame, const std::vector<std::uint8_t>& overlay,
                              std::uint8_t* out);

class CpuCurtainRenderer {
 public:
  // `threads` 0 takes the machine's processor count (at most 8).
  explicit CpuCurtainRenderer(unsigned threads = 0);
  ~CpuCurtainRenderer();
  CpuCurtainRenderer(const CpuCurtainRenderer&) = delete;
  CpuCurtainRenderer& operator=(const CpuCurtainRenderer&) = delete;

  // Draws the whole width x height curtain into `out` (resized to width x height x 4).
  void render(std::uint32_t width, std::uint32_t height, float time_sec,
              const std::vector<std::uint8_t>& overlay, std::vector<std::uint8_t>& out);

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

 private:
  void worker_loop(unsigned index);

  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool quit_ = false;
  std::function<void(unsigned)> job_;  // called with the slice number, 0 on the caller
};

}  // namespace kq
