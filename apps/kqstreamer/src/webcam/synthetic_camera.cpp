/*
 * Generates the test pattern and paces its delivery. SyntheticCamera::read sleeps toward the next
 * picture's due time, moves the schedule on, counts the picture and only then asks the caller
 * whether it wants one. draw_synthetic_pattern fills the caller's buffer from the size and picture
 * index alone, so a given index always gives the same picture.
 */
#include "webcam/synthetic_camera.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kq {
namespace {

struct Bgra {
  std::uint8_t b, g, r;
};

// Bytes are in b, g, r order, so {0, 0, 255} is red; the alpha byte is set by the caller.
Bgra quadrant_colour(bool right, bool bottom) {
  if (!bottom) return right ? Bgra{0, 255, 0} : Bgra{0, 0, 255};
  return right ? Bgra{255, 255, 255} : Bgra{255, 0, 0};
}

class SyntheticCamera final : public CameraSource {
 public:
  // An fps of 0 is taken as 1; at 30 fps the interval is 1'000'000'000 / 30 = 33,333,333 ns.
  SyntheticCamera(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
      : width_(width), height_(height),
        interval_(std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1))),
        next_(std::chrono::steady_clock::now()) {}

  CameraRead read(CameraPicture& out, const std::function<bool()>& wanted) override {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now) {
      // The sleep is capped at 200 ms so the caller's loop gets control back; a read that is still
      // early after waking returns an empty result.
      const auto wait = std::min<std::chrono::steady_clock::duration>(
          next_ - now, std::chrono::milliseconds(200));
      std::this_thread::sleep_for(wait);
      if (std::chrono::steady_clock::now() < next_) return {};
    }
    // The schedule never falls more than one interval behind now, so after a stall it resumes from
    // about now instead of delivering every missed picture in a burst.
    next_ = std::max(next_ + interval_, std::chrono::steady_clock::now() - interval_);
    const std::uint64_t index = index_++;
    // The index is taken before asking, so the square keeps moving through pictures the caller
    // skips.
    if (!wanted()) return {};
    draw_synthetic_pattern(width_, height_, index, out);
    return {CameraReadStatus::picture, {}};
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
  std::uint64_t index_ = 0;
};

}  // namespace

void draw_synthetic_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t index,
                            CameraPicture& out) {
  out.width = width;
  out.height = height;
  out.bgra.resize(std::size_t{width} * height * 4);
  // For a height of 480, side is 60 and top is 240 - 30 = 210, so the band covers rows 210 to 269;
  // the min keeps top from going below zero.
  const std::uint32_t side = std::max<std::uint32_t>(height / 8, 1);
  const std::uint32_t top = height / 2 - std::min(height / 2, side / 2);
  const std::uint64_t span = std::uint64_t{width} + side;
  // left is the column just past the square and cycles over width + side positions, so the square
  // has fully left before it reappears; with width 640, side 60 and index 10, left is 80 and
  // columns 20 to 79 are black.
  const std::uint64_t left = (index * 8) % span;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are packed at exactly width * 4 bytes, with no padding.
    std::uint8_t* row = out.bgra.data() + std::size_t{width} * 4 * y;
    const bool bottom = y >= height / 2;
    const bool in_band = y >= top && y < top + side;
    for (std::uint32_t x = 0; x < width; ++x) {
      Bgra c = quadrant_colour(x >= width / 2, bottom);
      // The square enters from the left edge and leaves on the right.
      if (in_band && x + std::uint64_t{side} >= left && x < left) c = Bgra{0, 0, 0};
      row[x * 4 + 0] = c.b;
      row[x * 4 + 1] = c.g;
      row[x * 4 + 2] = c.r;
      row[x * 4 + 3] = 0xFF;
    }
  }
}

std::unique_ptr<CameraSource> make_synthetic_camera(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) {
  return std::make_unique<SyntheticCamera>(width, height, fps);
}

}  // namespace kq
