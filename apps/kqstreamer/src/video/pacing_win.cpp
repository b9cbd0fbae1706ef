/*
 * Raises the Windows timer resolution to 1 ms for the lifetime of the scope.
 */
#include <windows.h>
#include <timeapi.h>

#include "video/pacing.h"

namespace kq {

TimerResolutionScope::TimerResolutionScope() { timeBeginPeriod(1); }
TimerResolutionScope::~TimerResolutionScope() { timeEndPeriod(1); }

}  // namespace kq
