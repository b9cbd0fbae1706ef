// Version texts as lists of integers, and hexadecimal texts as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq::update {

__extension__ typedef __int128 VersionNumber;
__extension__ typedef unsigned __int128 VersionMagnitude;
using Version = std::vector<VersionNumber>;

// "v0.1.23" -> {0, 1, 23}. Lenient in fixed ways (white space at both ends, leading lower-case
// "v"s, signs, single underscores between digits, Unicode decimal digits); any text it cannot
// read gives {0}. Never fails.
Version parse_version(std::string_view text);

// Negative when a is the smaller version, zero when equal, positive when a is newer.
int compare_versions(const Version& a, const Version& b);

// Pairs of hexadecimal digits, with tab, LF, FF, CR and space allowed between pairs. The error
// is "non-hexadecimal number found in fromhex() arg at position N", N counting code points.
Result<std::string> from_hex(std::string_view text);

// Exactly 32 bytes of hexadecimal after trimming Unicode white space at both ends, or nothing.
std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text);

}  // namespace kq::update
