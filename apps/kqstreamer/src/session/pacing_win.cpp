/*
 * On Windows, sets the system timer resolution to 1 ms for the scope's lifetime, with a 2 ms sleep
 * margin.
 */
#include <windows.h>
#include <timeapi.h>

#include "session/pacing.h"

namespace kq {

TimerResolutionScope::TimerResolutionScope() { timeBeginPeriod(1); }
TimerResolutionScope::~TimerResolutionScope() { timeEndPeriod(1); }

std::int64_t system_sleep_margin_us() { return 2'000; }

}  // namespace kq
