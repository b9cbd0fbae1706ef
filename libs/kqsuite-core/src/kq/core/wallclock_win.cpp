/*
 * Windows wall-clock functions: unix_time_now joins the two halves of a FILETIME into
 * 100-nanosecond units since 1601, subtracts the 1970 epoch and splits the rest into whole seconds
 * and nanoseconds. For example, 15000000 units past the epoch give 1 second and 5000000 × 100 =
 * 500000000 ns, so 1.5. local_time_now copies GetLocalTime's fields one for one.
 */
#include <windows.h>

#include "kq/core/wallclock.h"

namespace kq {

double unix_time_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const long long units =
      static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                             now.dwLowDateTime);
  constexpr long long kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
  if (units < kUnixEpoch) return 0.0;
  const long long since = units - kUnixEpoch;
  return unix_seconds(since / 10000000, (since % 10000000) * 100);
}

LocalTime local_time_now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  LocalTime result;
  result.year = now.wYear;
  result.month = now.wMonth;
  result.day = now.wDay;
  result.hour = now.wHour;
  result.minute = now.wMinute;
  result.second = now.wSecond;
  return result;
}

}  // namespace kq
