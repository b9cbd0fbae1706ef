// JsonValue: a JSON document value whose objects keep their members in insertion order
// (repeated keys included, so readers can refuse them), and whose numbers keep the form the
// reader found: unsigned 64-bit, signed 64-bit (negative integers only), or double. Values
// built by the program may also hold a single-precision number, written as the shortest text
// that reads back as the same float.
//
// The reader is strict: space, tab, LF and CR are the only white space; nothing but white space
// may follow the value; strings must be valid UTF-8 without lone surrogates; arrays and objects
// nest at most 127 levels. Syntax errors read "<message> at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kq/result.h"

namespace kq {

class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  enum class NumberForm : std::uint8_t { Unsigned, Signed, Double, Single };

  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : data_(value) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(Array value) : data_(std::move(value)) {}
  JsonValue(Object value) : data_(std::move(value)) {}

  // Numbers are built explicitly so that the written form is never a surprise.
  static JsonValue from_u64(std::uint64_t value);
  static JsonValue from_i64(std::int64_t value);  // non-negative values are held unsigned
  static JsonValue from_double(double value);
  static JsonValue from_float(float value);
  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Number access. number_form() may only be asked of numbers.
  NumberForm number_form() const;
  bool is_integer() const;  // Unsigned or Signed form
  std::optional<std::uint64_t> as_u64() const;  // integer forms that fit
  std::optional<std::int64_t> as_i64() const;   // integer forms that fit
  std::optional<double> as_double() const;      // any number, converted

  // Typed access; the caller checks the type first.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Objects: the first member with this key, or null.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Replaces the first member with this key, or appends a new one at the end.
  JsonValue& set(std::string key, JsonValue value);
  // Appends a member even when the key is present already.
  void append_member(std::string key, JsonValue value);
  // The first key that occurs more than once, in document order.
  std::optional<std::string> first_repeated_key() const;

  // Arrays.
  void push_back(JsonValue value) { as_array().push_back(std::move(value)); }

  // Number of elements or members (0 for scalars).
  std::size_t size() const;

  // Structural equality: same type, same members in the same order, numbers of the same form
  // and value.
  bool operator==(const JsonValue& other) const;

 private:
  struct Number {
    NumberForm form;
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
    };
  };
  explicit JsonValue(Number number) : data_(number) {}

  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_{nullptr};
};

// Nesting limit of the reader: 127 levels are read, the 128th is refused.
inline constexpr int kJsonMaxDepth = 127;

// Reads one JSON document; only white space may follow it.
Result<JsonValue> parse_json(std::string_view text);

// Compact text (no white space at all), as sent on the network.
std::string to_json_compact(const JsonValue& value);
void write_json_compact(const JsonValue& value, std::string& out);

// Pretty text: two-space indentation, "key": value, [] and {} when empty, no final line feed.
std::string to_json_pretty(const JsonValue& value);

// A JSON string literal with the system's escapes: \" \\ \b \t \n \f \r, \u00xx (lower-case)
// for the other bytes below 0x20; everything else, non-ASCII and '/' included, as it stands.
void append_json_string(std::string& out, std::string_view text);

// Shortest decimal text that reads back as the same value; ".0" on integral values;
// "null" when the value is not finite.
std::string format_json_double(double value);
std::string format_json_float(float value);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kq
