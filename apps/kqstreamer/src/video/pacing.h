// The frame clock of the video pipeline: a fixed grid of deadlines one frame interval apart,
// catching up after short delays and dropping the backlog after long ones.
#pragma once

#include <cstdint>

namespace kq {

// 1,000,000 / max(fps, 30) microseconds, integer division.
std::int64_t frame_interval_us(std::uint32_t fps);

// A monotonic clock in microseconds with the two ways of waiting the pipeline uses.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::int64_t now_us() = 0;
  virtual void sleep_us(std::int64_t duration_us) = 0;
  // One step of a busy wait (the processor's pause hint).
  virtual void spin_pause() = 0;
};

// The process's steady clock, thread sleep and the pause instruction.
PacingClock& system_pacing_clock();

class PacingSchedule {
 public:
  // The first deadline is one interval after base_us.
  explicit PacingSchedule(std::int64_t base_us) : deadline_us_(base_us) {}

  // Moves to the next deadline (previous + interval). When now is already past it by more than
  // three intervals, or by a second or more, the deadline becomes now (the backlog is dropped);
  // a smaller delay leaves it, so the following ticks catch up.
  std::int64_t advance(std::int64_t now_us, std::int64_t interval_us);

  std::int64_t deadline_us() const { return deadline_us_; }

 private:
  std::int64_t deadline_us_;
};

// Asks the system for 1 ms timer resolution while it lives (Windows); nothing elsewhere.
class TimerResolutionScope {
 public:
  TimerResolutionScope();
  ~TimerResolutionScope();
  TimerResolutionScope(const TimerResolutionScope&) = delete;
  TimerResolutionScope& operator=(const TimerResolutionScope&) = delete;
};

// Waits for a deadline: sleeps until 2 ms before it when more than 2 ms remain, then spins.
void wait_for_deadline(PacingClock& clock, std::int64_t deadline_us);

}  // namespace kq
