// Wall-clock time: Unix seconds for time stamps, local calendar time for log lines.
#pragma once

namespace kq {

// Seconds since 1970-01-01 00:00:00 UTC with the fraction of a second; 0.0 for a clock before
// 1970.
double unix_time_now();

// Seconds since 1970 from a count of seconds and nanoseconds, 0.0 for a negative count.
double unix_seconds(long long seconds, long long nanoseconds);

struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 on a leap second where the system reports one)
};

// The system's local date and time at this moment.
LocalTime local_time_now();

}  // namespace kq
