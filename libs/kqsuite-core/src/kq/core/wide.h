// Text conversions between UTF-8 (the program's texts) and UTF-16 (the Windows calls' texts).
// Invalid input never fails: each invalid sequence becomes U+FFFD where the text is shown or
// stored, and the strict forms say "not valid" where a text must be refused instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq {

// UTF-8 bytes with each maximal invalid sequence replaced by U+FFFD (the usual "best practice"
// of the Unicode standard, the same result as Python's bytes.decode("utf-8", "replace")).
std::string utf8_lossy(std::string_view bytes);

// Appends one code point (at most U+10FFFF) to UTF-8 text.
void append_utf8(std::string& out, char32_t cp);

// UTF-8 to UTF-16; code points above U+FFFF become surrogate pairs. Invalid sequences become
// U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8, unpaired surrogates replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);

#ifdef _WIN32
// UTF-8 to a zero-terminated wide string for a Windows call (an empty text gives the 0 alone).
std::wstring to_wide(std::string_view text);
// A wide text from Windows, up to its first zero unit, to UTF-8 (unpaired surrogates as U+FFFD).
std::string from_wide(std::wstring_view text);
#endif

}  // namespace kq
