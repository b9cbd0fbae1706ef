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

// A text from elsewhere (a peer's name or id, a channel's name, an error text that may quote
// them) made safe for one log line. Written as visible escapes (\uXXXX, or \UXXXXXXXX past
// U+FFFF, in upper-case hex; \xNN for a byte that is not UTF-8; a backslash as \\): control
// characters (C0, DEL, C1; the line breaks among them), format characters (bidirectional
// controls, zero-width characters, tags: general category Cf), the line and paragraph
// separators, the Hangul fillers and the combining grapheme joiner, every nonspacing or
// enclosing mark past the kMaxMarksOnOneCharacter-th on one character, and invalid UTF-8 -- so
// the log line shows every character that clean_device_name takes out of a name. The text is
// cut after `max_chars` characters (an escape counts as one) with "..." added. Every other
// character, accents and emoji included, stays as it is.
std::string log_safe(std::string_view text, std::size_t max_chars = 120);

}  // namespace kq
