#include "obs/obs_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kq {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(ObsText, InvalidUtf8IsReplacedPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"Micr\xC3\xB3" "fono", "Micr\xC3\xB3" "fono"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                  // truncated two-byte sequence
      {"\xE2\x82", r},                              // truncated three-byte sequence: one mark
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                          // overlong: both bytes replaced
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // four-byte emoji kept
      {"\x80\x80", r + r},                          // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
  EXPECT_EQ(text_from_obs(nullptr), "");
}

TEST(ObsText, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  192.168.1.20\t\n", "192.168.1.20"},
      {"\xC2\xA0" "10.0.0.5" "\xE3\x80\x80", "10.0.0.5"},  // no-break space, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},                  // em space, line separator
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"x\xC3", "x\xC3"},                        // a broken tail is not trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

TEST(ObsText, TextWithNulIsNotHandedToObs) {
  EXPECT_EQ(text_for_obs("name"), std::optional<std::string>("name"));
  EXPECT_EQ(text_for_obs(std::string("na\0me", 5)), std::nullopt);
}

}  // namespace
}  // namespace kq
