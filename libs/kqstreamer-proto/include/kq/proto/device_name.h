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

// Enough for the accents, vowel points and tone marks that a written name carries on one letter
// (Vietnamese, Thai and pointed Hebrew use two or three); a longer pile only runs over the
// lines around the name.
inline constexpr std::size_t kMaxMarksOnOneCharacter = 3;

// The name as it may be shown, so that it cannot hide characters or read as another:
// - tab and every line break (CR, LF, VT, FF, NEL U+0085, the line and paragraph separators
//   U+2028 and U+2029; runs of them, and characters dropped among them) become one space between
//   the words around them; none is added beside a space that is already there;
// - dropped: the other C0 control characters, DEL, the other C1 control characters (U+0080 to
//   U+009F), format characters (general category Cf: zero-width space and joiners, soft hyphen,
//   byte-order mark, bidirectional marks, embeddings, overrides and isolates, U+180E, tag
//   characters, ...), the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0, and the combining
//   grapheme joiner U+034F;
// - at most kMaxMarksOnOneCharacter nonspacing or enclosing marks (Mn, Me) are kept on one
//   character, the rest of a pile is dropped;
// - white space trimmed at both ends, then cut to kMaxDeviceNameChars characters (never inside a
//   UTF-8 sequence) and trimmed again.
// A name that needs none of this comes back unchanged. Bytes that are not UTF-8 are kept as
// they are.
std::string clean_device_name(std::string_view name);

}  // namespace kq
