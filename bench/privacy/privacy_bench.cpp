// Curtain frames per second on the processor at 1080p and 2160p, with the overlay drawn once per
// size as the session does, for 1, 2, 4 and the machine's number of threads.
// Usage: privacy_bench [frames] [picture.ppm]  (the last 1080p frame is written when asked)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "privacy/cpu_curtain.h"
#include "privacy/curtain_overlay.h"

namespace {

void write_ppm(const char* path, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& bgra) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%u %u\n255\n", w, h);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const unsigned char rgb[3] = {bgra[i + 2], bgra[i + 1], bgra[i]};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  std::printf("machine threads: %u, frames per run: %d\n", machine, frames);
  const std::uint32_t sizes[][2] = {{1920, 1080}, {3840, 2160}};
  for (const auto& s : sizes) {
    const std::uint32_t w = s[0], h = s[1];
    auto overlay = kq::draw_curtain_overlay(w, h);
    if (!overlay) {
      std::printf("overlay: %s\n", overlay.error_text().c_str());
      return 1;
    }
    std::vector<unsigned> counts = {1, 2, 4};
    if (machine > 4) counts.push_back(std::min(machine, 8u));
    for (unsigned threads : counts) {
      kq::CpuCurtainRenderer renderer(threads);
      std::vector<std::uint8_t> out;
      renderer.render(w, h, 0.0f, *overlay, out);  // warm-up
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < frames; ++i) {
        renderer.render(w, h, static_cast<float>(i) / 60.0f, *overlay, out);
      }
      const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%ux%u  %u thread(s): %7.1f frames/s  (%.2f ms a frame)\n", w, h, threads,
                  frames / sec, sec * 1000.0 / frames);
      if (argc > 2 && w == 1920 && threads == counts.back()) write_ppm(argv[2], w, h, out);
    }
  }
  return 0;
}
