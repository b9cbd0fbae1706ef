/*
 * Linux wall-clock functions: unix_time_now reads CLOCK_REALTIME and gives 0.0 when that call
 * fails. local_time_now converts time() with localtime_r and keeps the 1970-01-01 00:00:00
 * defaults of LocalTime when the conversion fails.
 */
#include <time.h>

#include "kq/core/wallclock.h"

namespace kq {

double unix_time_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0.0;
  return unix_seconds(now.tv_sec, now.tv_nsec);
}

LocalTime local_time_now() {
  time_t now = time(nullptr);
  tm parts{};
  LocalTime result;
  if (localtime_r(&now, &parts) == nullptr) return result;
  result.year = parts.tm_year + 1900;
  result.month = parts.tm_mon + 1;
  result.day = parts.tm_mday;
  result.hour = parts.tm_hour;
  result.minute = parts.tm_min;
  result.second = parts.tm_sec;
  return result;
}

}  // namespace kq
