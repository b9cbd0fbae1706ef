#include "kq/unicode_text.h"

#include <algorithm>
#include <iterator>

namespace kq {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

bool in_ranges(const CodePointRange* begin, const CodePointRange* end, char32_t code_point) {
  const CodePointRange* after =
      std::upper_bound(begin, end, code_point,
                       [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != begin && code_point <= std::prev(after)->last;
}

}  // namespace

const char* const kUnicodeVersion = kUnicodeTablesVersion;

Utf8Char decode_utf8_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t code_point;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return {0xFFFD, k, false};
    const unsigned char c = byte(at + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {0xFFFD, k, false};
    code_point = (code_point << 6) | (c & 0x3F);
  }
  return {code_point, length, true};
}

bool is_format_character(char32_t code_point) {
  return in_ranges(std::begin(kFormatCharacters), std::end(kFormatCharacters), code_point);
}

bool is_control_or_format(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x2028 ||
         code_point == 0x2029 || is_format_character(code_point);
}

bool is_nonspacing_mark(char32_t code_point) {
  return in_ranges(std::begin(kNonspacingMarks), std::end(kNonspacingMarks), code_point);
}

bool is_line_break(char32_t code_point) {
  return (code_point >= 0x0A && code_point <= 0x0D) || code_point == 0x85 || code_point == 0x2028 ||
         code_point == 0x2029;
}

bool is_invisible_letter_or_mark(char32_t code_point) {
  return code_point == 0x115F || code_point == 0x1160 || code_point == 0x3164 || code_point == 0xFFA0 ||
         code_point == 0x034F;
}

}  // namespace kq
