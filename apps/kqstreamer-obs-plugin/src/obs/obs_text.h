// Texts crossing the border with OBS: what OBS hands over is read as UTF-8 with invalid
// sequences replaced, and what goes to OBS must be a NUL-terminated copy without inner NULs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD; null reads as "".
std::string text_from_obs(const char* text);
std::string utf8_lossy(std::string_view bytes);

// A copy fit to hand to OBS, or nothing when the text holds a NUL byte.
std::optional<std::string> text_for_obs(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kq
