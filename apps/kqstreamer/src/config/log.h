// The application's log: kqstreamer.log in the data folder, one time-stamped line per call,
// moved to kqstreamer.anterior.log once it grows past 2 MiB. Every failure is silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kq/core/wallclock.h"

namespace kq {

inline constexpr std::uint64_t kLogSizeLimit = 2097152;
inline constexpr const char* kLogFileName = "kqstreamer.log";
inline constexpr const char* kPreviousLogFileName = "kqstreamer.anterior.log";

// Appends "YYYY-MM-DD HH:MM:SS <text>\n" to the log. Calls from different threads are
// serialised, so lines never interleave and the file is rotated once.
void write_log(std::string_view text);

// The line write_log appends for `text` at time `when`.
std::string format_log_line(const LocalTime& when, std::string_view text);

// A text that came from the network (a peer's name or id) made safe for one log line: control
// characters, line and paragraph separators, direction overrides and invalid UTF-8 are written
// as escapes (\uXXXX, \xNN; a backslash as \\), and the text is cut after `max_chars`
// characters with "..." added.
std::string log_safe(std::string_view text, std::size_t max_chars = 120);

}  // namespace kq
