// Text helpers for the fixed-size UTF-16 fields of system records and for case-insensitive
// matching of window titles and executable names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kq {

// UTF-16 units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* units, std::size_t count);

// The units up to the first NUL (all of them when there is none), decoded as UTF-16 with
// unpaired surrogates replaced, leading and trailing white space removed.
std::string wide_to_trimmed_string(const char16_t* units, std::size_t count);

// Lower-cases UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian and the
// full-width Latin letters, including the cases where lower-casing changes the length
// (U+0130 becomes "i" followed by U+0307). Invalid bytes become U+FFFD.
std::string lower_text(std::string_view text);

}  // namespace kq
