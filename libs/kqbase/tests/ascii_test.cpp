#include "kq/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, OnlyAToZChangeCase) {
  EXPECT_EQ(kq::ascii_lower("Content-Type: KQStreamer.EXE"), "content-type: kqstreamer.exe");
  // "ÁÉ" in UTF-8 and the bytes around A-Z ('@', '[') stay as they are.
  EXPECT_EQ(kq::ascii_lower("\xC3\x81\xC3\x89@[Z"), "\xC3\x81\xC3\x89@[z");
  struct Case { const char* a; const char* b; bool equal; } const cases[] = {
      {"Host", "hOST", true}, {"host", "hosts", false}, {"", "", true},
      {"@", "`", false}, {"[", "{", false}, {"\xC3\x81", "\xC3\xA1", false}};
  for (const Case& c : cases) EXPECT_EQ(kq::ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
