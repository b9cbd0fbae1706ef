/*
 * Tests the canonical JSON writer by parsing text, writing it back with sorted keys and no spaces,
 * and comparing the result with fixed strings or with reference output from the oracle script. The
 * reference output comes from committed fixtures and from fresh random cases. float_repr is
 * checked on its own against a table and against oracle bit patterns. write_json_string is checked
 * against every control byte. canonical_of and double_of_bits turn fixture text into inputs, and
 * the oracle rows are hex so that arbitrary bytes survive.
 */
#include "kq/update/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "oracle_support.h"

namespace kq::update {
namespace {

using testing::unhex;

// On a parse failure this records a non-fatal failure and returns an empty string, so the caller's
// comparison fails too and shows the input.
std::string canonical_of(std::string_view json) {
  Result<JsonValue> value = parse_json(json);
  EXPECT_TRUE(value.ok()) << json;
  if (!value) return {};
  std::string out;
  canonical_json(*value, out);
  return out;
}

// The hex is the 64-bit pattern read as a number, most significant nibble first, so
// "3ff0000000000000" gives 1.0. memcpy reinterprets the integer's bytes without any conversion.
double double_of_bits(const std::string& hex_big_endian) {
  std::uint64_t bits = std::stoull(hex_big_endian, nullptr, 16);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(CanonicalJson, WorkedExamples) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {R"({"b": 1, "a": [true, null, "x\ny"], "c": {"é": 1e16, "a": -0.5, "B": "tab\there"}})",
       R"({"a":[true,null,"x\ny"],"b":1,"c":{"B":"tab\there","a":-0.5,"é":1e+16}})"},
      {R"({"z": "\u0001\u001F/\\\"", "aa": 2, "a": -3, "_": 0, "Z": []})",
       R"({"Z":[],"_":0,"a":-3,"aa":2,"z":"\u0001\u001f/\\\""})"},
      {R"({"version": "0.1.24", "app": "kqstreamer", "size": 1048576, "mandatory": false,)"
       R"( "changes": [{"version": "0.1.24", "notes": ["Mejora de audio"]}]})",
       R"({"app":"kqstreamer","changes":[{"notes":["Mejora de audio"],"version":"0.1.24"}],)"
       R"("mandatory":false,"size":1048576,"version":"0.1.24"})"},
      {"\"\\u00f1\\u20ac\\ud83d\\ude00\"", "\x22\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\x22"},
      // Integers and doubles keep their forms.
      {"[1, 1.0, -0.0, 0, -1, 18446744073709551615, -9223372036854775808]",
       "[1,1.0,-0.0,0,-1,18446744073709551615,-9223372036854775808]"},
      {R"({"a": 1, "aa": 1, "B": 1, "_": 1, "é": 1})", R"({"B":1,"_":1,"a":1,"aa":1,"é":1})"},
      {"[{}]", "[{}]"},
      {"\"\"", "\"\""},
      {"\"\x7f\xe2\x80\xa8\xe2\x80\xa9/\"", "\"\x7f\xe2\x80\xa8\xe2\x80\xa9/\""},
      {"{\"x\": {\"b\": [ {\"d\": 1, \"c\": 2} ], \"a\": null}}",
       "{\"x\":{\"a\":null,\"b\":[{\"c\":2,\"d\":1}]}}"},
      {"\"\\b\\f\\n\\r\\t\\u0000\\u007f\"", "\"\\b\\f\\n\\r\\t\\u0000\x7f\""},
  };
  // Each mismatch reports its input, since many cases share one test.
  for (const Case& c : cases) EXPECT_EQ(canonical_of(c.input), c.output) << c.input;
}

// Values built through the API rather than parsed. canonical_json appends to out, keeping
// "prefix:", and non-finite doubles come out as the bare tokens NaN and -Infinity.
TEST(CanonicalJson, ValuesBuiltByTheProgram) {
  JsonValue value = JsonValue::object();
  value.set("n", JsonValue::from_i64(-7));
  value.set("d", JsonValue::from_double(2.5e-7));
  value.set("nan", JsonValue::from_double(std::nan("")));
  value.set("ninf", JsonValue::from_double(-std::numeric_limits<double>::infinity()));
  std::string out = "prefix:";
  canonical_json(value, out);
  EXPECT_EQ(out, R"(prefix:{"d":2.5e-07,"n":-7,"nan":NaN,"ninf":-Infinity})");
}

// Whole numbers keep a trailing ".0". Values from 1e-4 up to below 1e16 use fixed notation, and
// others use a signed exponent with at least two digits, so 0.00001 gives "1e-05" and 1e16 gives
// "1e+16". 1234567890123456.7 prints as ...6.8 because that is the shortest text that round-trips
// to the same double.
TEST(FloatRepr, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {2.5e-7, "2.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1234.5, "-1234.5"},
      {123456789012345.67, "123456789012345.67"},
      {1234567890123456.7, "1234567890123456.8"},
      {-1e-5, "-1e-05"},
      {1.5e300, "1.5e+300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_repr(c.value), c.text);
}

TEST(WriteJsonString, EscapesOnlyWhatItMust) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  std::string out;
  write_json_string(all, out);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

// Each committed row holds the double's bit pattern in field[0] and the expected text in field[1].
TEST(FloatRepr, MatchesPythonReprOnCommittedDoubles) {
  for (const testing::OracleCase& c : testing::kFloatCases) {
    EXPECT_EQ(float_repr(double_of_bits(c.field[0])), c.field[1]) << c.field[0];
  }
}

// A fresh seed per run; it is printed on failure so the same oracle rows can be produced again.
TEST(FloatRepr, MatchesPythonReprOnRandomDoubles) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  KQ_ORACLE_OR_SKIP("floats 20000 " + std::to_string(seed), rows);
  // Fewer rows than requested would mean the script stopped partway.
  ASSERT_EQ(rows.size(), 20000u);
  int failures = 0;
  for (const auto& row : rows) {
    std::string got = float_repr(double_of_bits(row[0]));
    // failures only grows on a mismatch because of short-circuit evaluation; only the first ten
    // are reported in detail, but all are counted.
    if (got != row[1] && ++failures <= 10) ADD_FAILURE() << row[0] << ": " << got << " != " << row[1];
  }
  EXPECT_EQ(failures, 0) << "seed " << seed;
}

// Both fields are hex, so documents with any bytes, including non-ASCII keys, survive the fixture
// format.
TEST(CanonicalJson, MatchesPythonSortedDumpsOnCommittedDocuments) {
  for (const testing::OracleCase& c : testing::kCanonicalCases) {
    EXPECT_EQ(canonical_of(unhex(c.field[0])), unhex(c.field[1])) << unhex(c.field[0]);
  }
}

// 500 random documents from the oracle, each compared with its sorted, compact serialization.
TEST(CanonicalJson, MatchesPythonSortedDumpsOnRandomDocuments) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  KQ_ORACLE_OR_SKIP("canonical 500 " + std::to_string(seed), rows);
  ASSERT_EQ(rows.size(), 500u);
  for (const auto& row : rows) {
    EXPECT_EQ(canonical_of(unhex(row[0])), unhex(row[1])) << "seed " << seed << ": " << unhex(row[0]);
  }
}

}  // namespace
}  // namespace kq::update
