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
  // How long before a deadline sleeping stops and spinning takes over: what a sleep may
  // overshoot by.
  virtual std::int64_t sleep_margin_us() const { return 2'000; }
};

// The system's sleep margin: 2 ms with Windows' 1 ms timer resolution; on Linux, whose sleeps
// end within tens of microseconds once the timer slack is lowered, a quarter of a millisecond.
std::int64_t system_sleep_margin_us();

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

// Asks the system for precise timers while it lives: 1 ms timer resolution on Windows; on
// Linux the calling thread's timer slack is lowered to 1 microsecond.
class TimerResolutionScope {
 public:
  TimerResolutionScope();
  ~TimerResolutionScope();
  TimerResolutionScope(const TimerResolutionScope&) = delete;
  TimerResolutionScope& operator=(const TimerResolutionScope&) = delete;

 private:
  int previous_slack_ns_ = 0;  // Linux: the thread's timer slack before
};

// Waits for a deadline: sleeps until the clock's sleep margin (2 ms on Windows) before it when
// more than that remains, then spins.
void wait_for_deadline(PacingClock& clock, std::int64_t deadline_us);

}  // namespace kq
