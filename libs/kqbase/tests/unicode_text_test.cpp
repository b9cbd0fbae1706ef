#include "kq/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The classes of every code point are compared with Python's unicodedata by unicode_oracle.py;
// here, the UTF-8 boundaries a decoder gets wrong.
TEST(Utf8Decode, WellFormedSequencesOnly) {
  struct Case {
    const char* what;
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool well_formed;
  };
  const Case cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"NUL", std::string(1, '\0'), 0, 1, true},
      {"two bytes, smallest", "\xC2\x80", 0x80, 2, true},
      {"three bytes", "\xE2\x80\xAE", 0x202E, 3, true},
      {"three bytes, smallest", "\xE0\xA0\x80", 0x800, 3, true},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong two bytes", "\xC0\x80", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"lead byte F5", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"stray continuation byte", "\x80\x80", 0xFFFD, 1, false},
      {"cut short by the end", "\xF0\x9F\x98", 0xFFFD, 3, false},
      {"cut short by another character", "\xE2\x80(", 0xFFFD, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kq::Utf8Char got = kq::decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(static_cast<unsigned long>(got.code_point), static_cast<unsigned long>(c.code_point));
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.well_formed, c.well_formed);
  }
  // Decoding starts where it is told and never reads past the text's end.
  EXPECT_EQ(kq::decode_utf8_at(std::string_view("x\xC3\xB1", 2), 1).length, 1u);
  EXPECT_EQ(kq::decode_utf8_at("x\xC3\xB1", 1).code_point, U'\u00F1');
}

}  // namespace
