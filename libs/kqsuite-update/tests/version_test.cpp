/*
 * Checks version parsing, version comparison, hex decoding and public-key parsing against tables
 * of inputs and their expected results. Parsed versions go through show, which renders them as
 * comma-separated numbers, so a failing case prints the whole parsed list. Each comparison case is
 * run in both orders, so one row also checks that swapping the arguments negates the result.
 */
#include "kq/update/version.h"

#include <gtest/gtest.h>

#include "oracle_support.h"

namespace kq::update {
namespace {

// Renders a Version as its numbers joined by commas, with a leading minus sign for negatives, so
// the tables can state whole parse results as short strings.
std::string show(const Version& v) {
  std::string out;
  for (VersionNumber n : v) {
    if (!out.empty()) out += ',';
    const bool negative = n < 0;
    // The number is cast to VersionMagnitude before negating, so the negation is never done on a
    // VersionNumber itself.
    VersionMagnitude m = negative ? -static_cast<VersionMagnitude>(n) : static_cast<VersionMagnitude>(n);
    std::string digits;
    // Digits are prepended least significant first: 23 gives "3" and then "23". The do-while makes
    // zero print as "0" rather than an empty string.
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
      m /= 10;
    } while (m != 0);
    out += (negative ? "-" : "") + digits;
  }
  return out;
}

// Each row pairs an input with the list it should parse to. Per these expectations, rejected
// inputs such as "1.2-beta" or an overflowing number come back as the single number 0.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    const char* list;
  } cases[] = {
      {" v0.1.23 ", "0,1,23"},
      {"vv1.2", "1,2"},
      {"V1.2", "0"},
      {"1.2-beta", "0"},
      {"", "0"},
      {"1..2", "0"},
      {"1.2.", "0"},
      {".1", "0"},
      {"1_0.2", "10,2"},
      {"1__0", "0"},
      {"_1", "0"},
      {"1_", "0"},
      {"+_1", "0"},
      {"+1. -2", "1,-2"},
      {"+", "0"},
      {"\xEF\xBC\x91.\xEF\xBC\x92", "1,2"},                       // fullwidth 1.2
      {"\xD9\xA1.\xD9\xA2", "1,2"},                               // Arabic-Indic 1.2
      {"\xE0\xA5\xA7\xE0\xA5\xA6", "10"},                         // Devanagari 10
      {"9999999999999999999999999999999999999999", "0"},          // 40 nines: overflow
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727"},
      {"170141183460469231731687303715884105728", "0"},
      // 39 digits past 2^128: the product would wrap to 4 without the check before it.
      {"340282366920938463463374607431768211460", "0"},
      {"-170141183460469231731687303715884105727", "-170141183460469231731687303715884105727"},
      {"\xC2\xA0\xE3\x80\x80" "2.0\xE2\x80\xA8", "2,0"},          // Unicode spaces trimmed
      {"\x0b" "3\x0c", "3"},
      {"\x1c" "3", "0"},                                           // not White_Space
      {"1 .2", "1,2"},
      {"1.2\xFF", "0"},
      {"0.1.23", "0,1,23"},
  };
  // Streaming c.text names the failing row in the test output.
  for (const Case& c : cases) EXPECT_EQ(show(parse_version(c.text)), c.list) << c.text;
}

// order is -1, 0 or 1 for a before, equal to, or after b.
TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.1.23", "0.1.24", -1}, {"1.2", "1.2.0", -1}, {"1.9", "1.10", -1},
      {"v1.2", "1.2", 0},       {"garbage", "0", 0},  {"0", "0.0.1", -1},
      {"-1", "0", -1},          {"2", "1.99", 1},     {"1.2.0", "1.2", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(parse_version(c.a), parse_version(c.b)), c.order) << c.a << " " << c.b;
    // Swapping the operands must negate the result, so each pair is listed only once.
    EXPECT_EQ(compare_versions(parse_version(c.b), parse_version(c.a)), -c.order) << c.a << " " << c.b;
  }
}

// A result is "ok:" plus the lower-case hex of the decoded bytes, or the error text, which ends
// with the position of the offending input.
TEST(FromHex, Table) {
  const std::string prefix = "non-hexadecimal number found in fromhex() arg at position ";
  struct Case {
    const char* text;
    std::string result;
  } cases[] = {
      {"", "ok:"},
      {" \t\n\r\x0c", "ok:"},
      {" 0a\tFF\n", "ok:0aff"},
      {"abc", prefix + "3"},
      {"a b", prefix + "1"},
      {"0x12", prefix + "1"},
      {"g0", prefix + "0"},
      {"\x0b" "00", prefix + "0"},
      {"00 \xC3\xA9", prefix + "3"},
      {"\xC3\xA9" "00", prefix + "0"},
      {"00\xC3\xA9", prefix + "2"},
      {"\xE2\x82\xAC" "0", prefix + "0"},
      {"0\xC3\xA9", prefix + "1"},
      {"\xC3\xA9\xC3\xA9 zz", prefix + "0"},
      {"00 00 \xE2\x82\xAC\xE2\x82\xAC", prefix + "6"},
      {"DeadBeef", "ok:deadbeef"},
  };
  for (const Case& c : cases) {
    Result<std::string> bytes = from_hex(c.text);
    // Both outcomes become one string, so a single EXPECT_EQ covers success and failure.
    EXPECT_EQ(bytes ? "ok:" + testing::tohex(*bytes) : bytes.error_text(), c.result) << c.text;
  }
}

// Per these expectations, a key needs exactly 64 hex digits, and whitespace around it, including a
// no-break space, is trimmed. 62 or 66 digits, a non-hex character, or empty input give no value.
TEST(ParsePublicKeyHex, Table) {
  const std::string digits = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_EQ(testing::tohex_array(parse_public_key_hex(digits + "\n").value()), digits);
  EXPECT_EQ(testing::tohex_array(parse_public_key_hex(" \t" + digits + "\xC2\xA0").value()), digits);
  EXPECT_FALSE(parse_public_key_hex(digits.substr(0, 62)).has_value());
  EXPECT_FALSE(parse_public_key_hex(digits + "00").has_value());
  EXPECT_FALSE(parse_public_key_hex(digits.substr(0, 63) + "g").has_value());
  EXPECT_FALSE(parse_public_key_hex("").has_value());
}

}  // namespace
}  // namespace kq::update
