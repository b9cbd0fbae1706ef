/*
 * Combines whole seconds and nanoseconds into fractional Unix seconds, with any negative seconds
 * count giving 0.0.
 */
#include "kq/core/wallclock.h"

namespace kq {

double unix_seconds(long long seconds, long long nanoseconds) {
  if (seconds < 0) return 0.0;
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace kq
