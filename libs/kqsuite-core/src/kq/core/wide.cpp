/*
 * Converts text between UTF-8, UTF-16 and Windows wide strings. UTF-8 input is read one code point
 * at a time through decode_one and re-encoded by append_utf8 or append_utf16. UTF-16 input goes
 * through decode_utf16, which joins surrogate pairs, replaces unpaired ones and reports whether it
 * met any, so the lossy and strict forms share one decoder. On Windows the wide forms copy UTF-16
 * units into wchar_t, which is 16 bits there.
 */
#include "kq/core/wide.h"

#include <cstdint>

#include "kq/unicode_text.h"

namespace kq {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the
    // low unit is 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes the code point at `pos` and advances past it; an invalid stretch gives U+FFFD.
char32_t decode_one(std::string_view s, std::size_t& pos) {
  const Utf8Char c = decode_utf8_at(s, pos);
  pos += c.length;
  return c.code_point;
}

template <class Sink>
bool decode_utf16(std::u16string_view text, Sink&& sink) {
  bool clean = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // A high surrogate is joined only when the next unit is a low surrogate. A lone low surrogate,
    // or a high one at the end or before a non-low unit, becomes U+FFFD and clears clean.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      sink(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      clean = false;
      sink(kReplacement);
    } else {
      sink(unit);
    }
  }
  return clean;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Chooses 1 to 4 bytes by range. Example: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Reserving the input size is only a guess, because an invalid byte becomes three bytes of
  // U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_one(bytes, pos));
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append_utf16(out, decode_one(text, pos));
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  decode_utf16(text, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
  std::string out;
  if (!decode_utf16(text, [&](char32_t cp) { append_utf8(out, cp); })) return std::nullopt;
  return out;
}

#ifdef _WIN32
std::wstring to_wide(std::string_view text) {
  std::u16string u16 = utf8_to_utf16(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string from_wide(std::wstring_view text) {
  // Stops at the first zero unit, so a fixed Windows buffer padded with zeros converts only its
  // text.
  std::size_t end = text.find(L'\0');
  if (end != std::wstring_view::npos) text = text.substr(0, end);
  return utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace kq
