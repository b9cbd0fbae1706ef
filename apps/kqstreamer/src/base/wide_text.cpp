/*
 * Decodes, trims and lower-cases text. wide_to_trimmed_string cuts the UTF-16 at the first NUL,
 * converts it through utf16_to_utf8 and trims ASCII white space. lower_text decodes each code
 * point with next_code_point, maps it through lower_code_point and re-encodes it with append_utf8.
 */
#include "base/wide_text.h"

#include "kq/core/wide.h"

#include <cstdint>

namespace kq {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; malformed input gives U+FFFD for one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes 0x80–0xC1 and 0xF5–0xFF fall to the else branch and are replaced.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The sequence needs bytes i+1..i+extra. Example: size 2, i 0, extra 2: 2 >= 2, so the truncated
  // sequence gives U+FFFD.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    // Only the lead byte is consumed, so the next call starts at the byte that broke the sequence.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (below min), values past U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Space and bytes 9–13 only. These are ASCII bytes, so trimming never cuts into a multi-byte
// sequence.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lower case of one code point for the covered scripts; 0 asks for the two-unit form of U+0130.
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // U+00C0–U+00DE map by +32, except U+00D7, which is returned unchanged.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 0;
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      // In these ranges upper case is even and its lower case is the next code point, e.g. U+0100
      // → U+0101.
      return (c % 2 == 0) ? c + 1 : c;
    }
    // Here the pairing is shifted and upper case is odd, e.g. U+0139 → U+013A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c == 0x386) return 0x3AC;
  // U+0388–U+038A map to U+03AD–U+03AF.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x460 && c <= 0x4FF) {
    // These are the ranges where the even code point is upper case; U+0482–U+0489 stay as they
    // are.
    const bool paired = (c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0);
    if (paired) return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

}  // namespace

std::string utf16_to_utf8(const char16_t* units, std::size_t count) {
  return utf16_to_utf8_lossy(std::u16string_view(units, count));
}

std::string wide_to_trimmed_string(const char16_t* units, std::size_t count) {
  std::size_t length = 0;
  while (length < count && units[length] != 0) ++length;
  const std::string text = utf16_to_utf8(units, length);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string lower_text(std::string_view text) {
  std::string out;
  // A reserve only: U+0130 takes two bytes, but "i" plus U+0307 takes three.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t lower = lower_code_point(next_code_point(text, i));
    if (lower == 0) {
      out.push_back('i');
      append_utf8(out, 0x307);
    } else {
      append_utf8(out, lower);
    }
  }
  return out;
}

}  // namespace kq
