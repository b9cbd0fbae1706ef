/*
 * Tests the text conversions. utf8_lossy must replace each maximal invalid UTF-8 sequence with one
 * U+FFFD. The UTF-16 converters must round-trip valid text. On lone surrogates, the strict
 * converter must give nullopt and the lossy one must replace them. On Windows, wide text must end
 * at its first zero.
 */
#include "kq/core/wide.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

// Expected results computed with Python: bytes.decode("utf-8", "replace").encode("utf-8").
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // For example, "\xE2\x82" "A" is a three-byte sequence cut short, so the two bytes become one
  // U+FFFD and "A" survives. The overlong "\xC0\xAF" instead gets one replacement per byte.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Micr\xC3\xB3" "fono", "Micr\xC3\xB3" "fono"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},
      {"\xE0\xA0\xC0", r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf16, RoundTripsAndMarksLoneSurrogates) {
  const std::string text = "a\xC3\xB3\xE2\x80\x99\xF0\x9F\x98\x80";
  const std::u16string wide = utf8_to_utf16(text);
  // ó and ’ each take one unit; the emoji takes the surrogate pair D83D DE00.
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00F3, 0x2019, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_to_utf8_lossy(wide), text);
  EXPECT_EQ(utf16_to_utf8_strict(wide), text);

  // Each lone surrogate becomes one U+FFFD in the lossy output.
  const std::u16string lone = {u'x', 0xD800, u'y', 0xDC00};
  EXPECT_EQ(utf16_to_utf8_strict(lone), std::nullopt);
  EXPECT_EQ(utf16_to_utf8_lossy(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

#ifdef _WIN32
TEST(Utf16, WideTextStopsAtTheFirstZero) {
  EXPECT_EQ(to_wide(""), std::wstring());
  // The view counts all 7 characters, including the embedded zero, yet the conversion stops at
  // that zero.
  EXPECT_EQ(from_wide(std::wstring_view(L"abc\0def", 7)), "abc");
}
#endif

}  // namespace
}  // namespace kq
