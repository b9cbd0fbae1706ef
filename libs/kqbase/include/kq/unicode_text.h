// Reading UTF-8 one character at a time, and the Unicode character classes that decide what of
// a text from elsewhere (another computer's name, a channel's name) may be shown or logged as it
// stands. The classes are those of the Unicode version in kUnicodeVersion.
#pragma once

#include <cstddef>
#include <string_view>

namespace kq {

extern const char* const kUnicodeVersion;

// One character of a UTF-8 text. Where the bytes are not one well-formed sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, a value past
// U+10FFFF), the character is U+FFFD standing for the bytes up to where a sequence breaks off
// (at least one), the way the Unicode standard counts them for replacement.
struct Utf8Char {
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;  // bytes taken
  bool well_formed = false;
};

// The character that starts at byte `at` (< text.size()) of `text`.
Utf8Char decode_utf8_at(std::string_view text, std::size_t at);

// General category Cf: characters that draw nothing and steer others, such as the zero-width
// space and joiners, the soft hyphen, the byte-order mark, the bidirectional marks, embeddings,
// overrides and isolates, and the tag characters.
bool is_format_character(char32_t code_point);

// Characters that draw nothing and steer how the others are laid out or read: the control
// characters (C0, DEL, C1; general category Cc), the format characters (Cf) and the line and
// paragraph separators U+2028 and U+2029 (Zl, Zp).
bool is_control_or_format(char32_t code_point);

// General categories Mn and Me: marks drawn on or around the character before them, taking no
// room of their own (accents, vowel points, enclosing circles), so any number of them can pile
// up on one letter.
bool is_nonspacing_mark(char32_t code_point);

// The characters that end a line: LF, VT, FF, CR, NEL (U+0085) and the line and paragraph
// separators U+2028 and U+2029 (the mandatory breaks of Unicode's line breaking rules).
bool is_line_break(char32_t code_point);

// Characters outside the control and format classes that draw nothing: the Hangul fillers
// (U+115F, U+1160, U+3164, U+FFA0), letters without a shape, and the combining grapheme joiner
// U+034F, a mark without a shape.
bool is_invisible_letter_or_mark(char32_t code_point);

}  // namespace kq
