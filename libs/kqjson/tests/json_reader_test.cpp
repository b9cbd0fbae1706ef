/*
 * Checks kq::parse_json against exact expectations: which number form each literal keeps, which
 * malformed numbers and texts are refused, and that objects keep member order and repeated keys.
 * It also covers the nesting limit, the exact error texts with their 1-based line and column,
 * which bytes count as white space, and how string escapes and UTF-8 are decoded or refused. Error
 * texts are compared byte for byte, so any change to the reader's messages or positions fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "kq/json.h"

namespace {

using kq::JsonValue;
using Form = JsonValue::NumberForm;

// On failure it records the error text and still returns a default JsonValue, so the calling test
// goes on. error_text is only read when parsing failed.
JsonValue parse_ok(std::string_view text) {
  auto result = kq::parse_json(text);
  EXPECT_TRUE(result.ok()) << text << " -> " << (result.ok() ? "" : result.error_text());
  return result.ok() ? *result : JsonValue();
}

// Returns an empty string when the text is accepted, so a following EXPECT_EQ on the message fails
// as well.
std::string parse_error(std::string_view text) {
  auto result = kq::parse_json(text);
  EXPECT_FALSE(result.ok()) << "accepted: " << text;
  return result.ok() ? std::string() : result.error_text();
}

TEST(JsonReader, NumbersKeepTheirForm) {
  struct Case {
    const char* text;
    Form form;
    double value;
  };
  // The cases sit at the integer boundaries. The largest 64-bit unsigned value stays Unsigned and
  // one more becomes Double; INT64_MIN stays Signed and one less becomes Double. as_double gives a
  // value for every form.
  const Case cases[] = {
      {"0", Form::Unsigned, 0},
      {"18446744073709551615", Form::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Form::Double, 18446744073709551616.0},  // too big: a double
      {"-1", Form::Signed, -1},
      {"-9223372036854775808", Form::Signed, -9223372036854775808.0},
      {"-9223372036854775809", Form::Double, -9223372036854775809.0},
      {"1.0", Form::Double, 1.0},
      {"1e3", Form::Double, 1000.0},
      {"2E-1", Form::Double, 0.2},
      {"-0.5", Form::Double, -0.5},
      {"1e-400", Form::Double, 0.0},  // underflow reads as zero
  };
  for (const Case& c : cases) {
    JsonValue v = parse_ok(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.number_form(), c.form) << c.text;
    EXPECT_EQ(*v.as_double(), c.value) << c.text;
  }
  // Near these boundaries the neighbouring integers round to the same double, so the loop cannot
  // tell them apart; the exact integer accessors are checked here instead.
  EXPECT_EQ(*parse_ok("18446744073709551615").as_u64(), 18446744073709551615ull);
  EXPECT_EQ(*parse_ok("-9223372036854775808").as_i64(), INT64_MIN);
  // A Double-form value gives no u64, even when it is integral.
  EXPECT_FALSE(parse_ok("1.0").as_u64().has_value());
}

TEST(JsonReader, RefusesMalformedNumbers) {
  for (const char* text : {"01", "-", "1.", ".5", "+1", "1e", "1e+", "--1", "0x10", "1.e5",
                           "NaN", "Infinity", "-Infinity"}) {
    parse_error(text);
  }
  // Overflow is refused while underflow reads as zero. The column is that of the number's first
  // character, so the leading '[' moves it to 2.
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 1");
  EXPECT_EQ(parse_error("[-1e400]"), "number out of range at line 1 column 2");
}

TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
  JsonValue v = parse_ok(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 3u);
  // Members keep their input order, and a repeated key stays a separate member; find returns its
  // first occurrence.
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(v.as_object()[1].first, "a");
  EXPECT_EQ(*v.find("b")->as_u64(), 1u);  // the first occurrence
  EXPECT_EQ(v.first_repeated_key(), std::optional<std::string>("b"));
  EXPECT_EQ(parse_ok(R"({"x":1,"y":2})").first_repeated_key(), std::nullopt);
  // Keys are compared after their escapes are decoded.
  EXPECT_EQ(parse_ok(R"({"a":1,"\u0061":2})").first_repeated_key(),
            std::optional<std::string>("a"));
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingLimit) {
  // 127 nested containers pass, and the 128th opening bracket is reported at its own column.
  // Objects share the same limit, so 127 objects pass and one enclosing array makes 128.
  EXPECT_TRUE(kq::parse_json(nested_arrays(127)).ok());
  EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(kq::parse_json(objects + "1" + std::string(127, '}')).ok());
  EXPECT_FALSE(kq::parse_json("[" + objects + "1" + std::string(127, '}') + "]").ok());
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(kq::parse_json(std::string(1000000, '[')).ok());
}

TEST(JsonReader, ErrorPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1, and lines advance at each newline. An end-of-input error points one past
  // the last character, as with "[1,2" at column 5. Other errors point at the offending character:
  // the '2' at column 7 of the third line where a colon was expected, or the bracket after a
  // trailing comma.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, OnlyJsonWhiteSpace) {
  EXPECT_TRUE(kq::parse_json(" \t\r\n{\"a\" : [ 1 , 2 ] }\n\n").ok());
  // The explicit length keeps the NUL after {} in the input. Only space, tab, CR and LF are
  // skipped, so NUL, vertical tab and the multibyte prefixes here are refused.
  EXPECT_EQ(parse_error(std::string("{}\0", 3)), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error("\v{}"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("\xC2\xA0{}"), "expected value at line 1 column 1");  // no-break space
  // A second value after the first is trailing data, not a second document.
  EXPECT_EQ(parse_error("{}{}"), "trailing characters at line 1 column 3");
  parse_error("\xEF\xBB\xBF{}");  // a byte-order mark is not white space
}

TEST(JsonReader, StringEscapesAndUtf8) {
  // Raw strings pass the backslash escapes to the parser unchanged, and the expected results are
  // the decoded bytes. An escaped NUL decodes to a real NUL byte.
  EXPECT_EQ(parse_ok(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse_ok(R"("\u00e9\u20AC")").as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(parse_ok(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse_ok("\"caf\xC3\xA9 \xF0\x9F\x98\x80\"").as_string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), std::string(1, '\0'));

  // Lone surrogates, written as escapes or as UTF-8 bytes, are refused.
  EXPECT_EQ(parse_error(R"("\ud83d")"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse_error(R"("\ud83dx")"), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse_error(R"("\ude00")"), "lone trailing surrogate in hex escape at line 1 column 2");
  EXPECT_EQ(parse_error(R"("\ud83d\u0041")"), "lone leading surrogate in hex escape at line 1 column 2");
  // Each malformed UTF-8 sequence is reported at column 2, its first byte just after the opening
  // quote.
  for (const char* bad : {"\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xF4\x90\x80\x80\"",
                          "\"\xFF\"", "\"\xC3\"", "\"\x80\""}) {
    EXPECT_EQ(parse_error(bad), "invalid unicode code point at line 1 column 2");
  }
  // A raw tab inside a string is refused at its own column; only the escaped form is allowed.
  EXPECT_EQ(parse_error("\"a\tb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
}

TEST(JsonReader, Utf8Validation) {
  // is_valid_utf8 checks raw bytes, with no quotes or escapes around them.
  EXPECT_TRUE(kq::is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(kq::is_valid_utf8("\xED\xB0\x80"));
  EXPECT_FALSE(kq::is_valid_utf8("\xF0\x9F\x98"));
}

}  // namespace
