/*
 * Pins the exact bytes that kq::to_json_pretty and kq::to_json_compact produce, and how single and
 * double precision numbers are printed. It also checks that non-finite numbers become null, how
 * append_json_string escapes bytes, and that compact and pretty output both parse back to values
 * equal to the parsed input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kq/json.h"

namespace {

using kq::JsonValue;

TEST(JsonWriter, PrettyBytes) {
  // set keeps insertion order, as the expected text shows, and from_float values print with float
  // precision.
  JsonValue doc = JsonValue::object();
  doc.set("device_id", "a1b2");
  doc.set("fps", JsonValue::from_u64(60));
  doc.set("gain", JsonValue::from_float(1.0f));
  doc.set("empty_list", JsonValue::array());
  doc.set("empty_object", JsonValue::object());
  JsonValue list = JsonValue::array();
  list.push_back(JsonValue::from_i64(-3));
  list.push_back(nullptr);
  JsonValue inner = JsonValue::object();
  inner.set("ok", true);
  list.push_back(inner);
  doc.set("list", list);
  // Two spaces per level, ": " after keys, empty containers inline, and no newline after the
  // closing brace.
  EXPECT_EQ(kq::to_json_pretty(doc),
            "{\n"
            "  \"device_id\": \"a1b2\",\n"
            "  \"fps\": 60,\n"
            "  \"gain\": 1.0,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    -3,\n"
            "    null,\n"
            "    {\n"
            "      \"ok\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(kq::to_json_compact(doc),
            R"({"device_id":"a1b2","fps":60,"gain":1.0,"empty_list":[],"empty_object":{},)"
            R"("list":[-3,null,{"ok":true}]})");
  // Scalars and empty containers at the top level come out the same as in compact form.
  EXPECT_EQ(kq::to_json_pretty(JsonValue::array()), "[]");
  EXPECT_EQ(kq::to_json_pretty(JsonValue("x")), "\"x\"");
}

TEST(JsonWriter, SingleAgainstDoublePrecision) {
  EXPECT_EQ(kq::to_json_compact(JsonValue::from_float(0.8f)), "0.8");
  // The same float widened to double prints every digit a double needs, while the Single form
  // prints the shortest float text.
  EXPECT_EQ(kq::to_json_compact(JsonValue::from_double(static_cast<double>(0.8f))),
            "0.800000011920929");
  struct Case {
    double value;
    const char* text;
  };
  // Integral doubles gain ".0", but 1e300 already has an exponent, so nothing is added.
  const Case doubles[] = {{1.0, "1.0"}, {90.0, "90.0"}, {-2.0, "-2.0"}, {0.0, "0.0"},
                          {0.1, "0.1"}, {1.5, "1.5"}, {1e300, "1e+300"}, {123456.789, "123456.789"}};
  for (const Case& c : doubles) EXPECT_EQ(kq::format_json_double(c.value), c.text);
  EXPECT_EQ(kq::format_json_float(1.0f), "1.0");
  EXPECT_EQ(kq::format_json_float(16.6f), "16.6");
  EXPECT_EQ(kq::format_json_float(3.4028235e38f), "3.4028235e+38");
}

TEST(JsonWriter, NonFiniteIsNull) {
  EXPECT_EQ(kq::to_json_compact(JsonValue::from_double(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(kq::to_json_compact(JsonValue::from_float(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // sizeof - 1 drops the literal's own terminator while the explicit \0 stays in the input. '/',
  // 0x7F and multibyte bytes pass through unchanged, and other control bytes use lowercase hex.
  static const char kInput[] = "q\" b\\ t\t n\n r\r f\f b\b s/ \x01\x1f\x7f \xC3\xB1\0";
  kq::append_json_string(out, std::string(kInput, sizeof kInput - 1));
  EXPECT_EQ(out, "\"q\\\" b\\\\ t\\t n\\n r\\r f\\f b\\b s/ \\u0001\\u001f\x7f \xC3\xB1\\u0000\"");
}

TEST(JsonWriter, RoundTrip) {
  const char* text =
      R"({"a":[1,-2,3.25,1e-7,true,false,null,"t\u00e9xt \"q\""],"b":{"c":{}},"d":18446744073709551615})";
  auto parsed = kq::parse_json(text);
  ASSERT_TRUE(parsed.ok());
  std::string compact = kq::to_json_compact(*parsed);
  auto again = kq::parse_json(compact);
  ASSERT_TRUE(again.ok());
  // Values are compared rather than texts, since pretty output differs in layout.
  EXPECT_EQ(*again, *parsed);
  auto from_pretty = kq::parse_json(kq::to_json_pretty(*parsed));
  ASSERT_TRUE(from_pretty.ok());
  EXPECT_EQ(*from_pretty, *parsed);
  EXPECT_EQ(compact,
            "{\"a\":[1,-2,3.25,1e-07,true,false,null,\"t\xC3\xA9xt \\\"q\\\"\"],\"b\":{\"c\":{}},"
            "\"d\":18446744073709551615}");
}

}  // namespace
