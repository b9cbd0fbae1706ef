#include "video/pacing.h"

namespace kq {

// Linux timers already sleep with sub-millisecond precision.
TimerResolutionScope::TimerResolutionScope() = default;
TimerResolutionScope::~TimerResolutionScope() = default;

}  // namespace kq
