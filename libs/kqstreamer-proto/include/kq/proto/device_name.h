// Device names as they may be shown: a computer's own name and every name taken from another
// computer (beacons, pairing requests) go through the same cleaning before a list, a page or a
// log shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kq {

// A device name goes into beacons, logs and other computers' lists: at most this many
// characters.
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// The name as it may be shown: without C0 control characters, DEL, C1 control characters
// (U+0080 to U+009F) and bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069, which could make a name read as another), white space trimmed at both ends,
// cut to kMaxDeviceNameChars characters (never inside a UTF-8 sequence).
std::string clean_device_name(std::string_view name);

}  // namespace kq
