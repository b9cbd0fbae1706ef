/*
 * Paces the video pipeline. PacingSchedule keeps a grid of deadlines one frame interval apart, and
 * wait_for_deadline reaches each one by sleeping until the clock's margin before it and then
 * spinning. The system clock pairs steady_clock with the platform's margin.
 */
#include "session/pacing.h"

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kq {

std::int64_t frame_interval_us(std::uint32_t fps) {
  // E.g. 60 fps gives 16,666 µs, and fps below 30 (0 included) are raised to 30.
  return 1'000'000 / static_cast<std::int64_t>(std::max<std::uint32_t>(fps, 30));
}

std::int64_t PacingSchedule::advance(std::int64_t now_us, std::int64_t interval_us) {
  deadline_us_ += interval_us;
  if (now_us >= deadline_us_) {
    const std::int64_t late = now_us - deadline_us_;
    // E.g. interval 16,666, next deadline 116,666: if now is 150,000, lateness 33,334 ≤ 49,998
    // keeps it; if now is 170,000, lateness 53,334 resets it to 170,000.
    if (late > 3 * interval_us || late >= 1'000'000) deadline_us_ = now_us;
  }
  return deadline_us_;
}

void wait_for_deadline(PacingClock& clock, std::int64_t deadline_us) {
  const std::int64_t now = clock.now_us();
  if (now >= deadline_us) return;
  const std::int64_t remaining = deadline_us - now;
  const std::int64_t margin = clock.sleep_margin_us();
  // E.g. margin 2,000 and 5,000 left: sleep 3,000, then spin the rest, which absorbs the sleep's
  // overshoot.
  if (remaining > margin) clock.sleep_us(remaining - margin);
  while (clock.now_us() < deadline_us) clock.spin_pause();
}

namespace {

class SystemPacingClock final : public PacingClock {
 public:
  std::int64_t now_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_us(std::int64_t duration_us) override {
    std::this_thread::sleep_for(std::chrono::microseconds(duration_us));
  }
  std::int64_t sleep_margin_us() const override { return system_sleep_margin_us(); }
  void spin_pause() override {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    // Without the x86 pause instruction the spin yields the thread instead.
    std::this_thread::yield();
#endif
  }
};

}  // namespace

PacingClock& system_pacing_clock() {
  // One function-local instance shared by every caller; it has no state.
  static SystemPacingClock clock;
  return clock;
}

}  // namespace kq
