// Canonical JSON writer and the repr form of doubles.
#include "kq/update/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kq::update {
namespace {

void write_value(const JsonValue& value, std::string& out);

// Integers print in their exact decimal form. Both floating forms, Single included, go through
// float_repr of the stored double, so a Single prints as the shortest text for its double value.
void write_number(const JsonValue& value, std::string& out) {
  switch (value.number_form()) {
    case JsonValue::NumberForm::Unsigned:
      out += std::to_string(*value.as_u64());
      return;
    case JsonValue::NumberForm::Signed:
      out += std::to_string(*value.as_i64());
      return;
    case JsonValue::NumberForm::Double:
    case JsonValue::NumberForm::Single:
      out += float_repr(*value.as_double());
      return;
  }
}

// Byte order of UTF-8 keys, which is the order of their code points.
bool key_less(const JsonValue::Member* a, const JsonValue::Member* b) {
  // Comparing as unsigned char matters where char is signed. A key starting with byte 0xC3 must
  // sort after one starting with 'z' (0x7A), not before it.
  return std::lexicographical_compare(
      a->first.begin(), a->first.end(), b->first.begin(), b->first.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// Recurses into arrays and objects. Arrays keep their element order, objects are written with
// their keys sorted, and no white space is written anywhere.
void write_value(const JsonValue& value, std::string& out) {
  switch (value.type()) {
    case JsonValue::Type::Null: out += "null"; return;
    case JsonValue::Type::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Type::Number: write_number(value, out); return;
    case JsonValue::Type::String: write_json_string(value.as_string(), out); return;
    case JsonValue::Type::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      const JsonValue::Object& members = value.as_object();
      // Pointers are sorted instead of members, so nothing is copied. They point into members,
      // which outlives the loop below.
      std::vector<const JsonValue::Member*> sorted;
      sorted.reserve(members.size());
      for (const JsonValue::Member& member : members) sorted.push_back(&member);
      // stable_sort keeps members with equal keys in their stored order, so each duplicate key is
      // written, in that order.
      std::stable_sort(sorted.begin(), sorted.end(), key_less);
      out += '{';
      bool first = true;
      for (const JsonValue::Member* member : sorted) {
        if (!first) out += ',';
        first = false;
        write_json_string(member->first, out);
        out += ':';
        write_value(member->second, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void canonical_json(const JsonValue& value, std::string& out) { write_value(value, out); }

// Gives the shortest round-trip digits, in fixed notation for decimal exponents -4 to 15 and in
// scientific notation outside that range. NaN and the infinities become the bare words NaN,
// Infinity and -Infinity.
std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";

  std::string text;
  // The sign is taken with signbit before the zero test, so -0.0 gives "-0.0".
  if (std::signbit(value)) text += '-';
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return text + "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buffer[64];
  std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // Example: 123.45 gives "1.2345e+02", so digits is "12345" and exponent is 2.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  // Traces: 0.001 has exponent -3 and gives "0." then "00" then "1". 100.0 has digits "1" and
  // exponent 2, giving "1" then "00" then ".0". 123.45 splits after exponent + 1 = 3 digits into
  // "123.45".
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      text += "0.";
      text.append(static_cast<std::size_t>(-exponent - 1), '0');
      text += digits;
    } else if (exponent + 1 >= n) {
      text += digits;
      text.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      text += ".0";
    } else {
      text.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      text += '.';
      text.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return text;
  }

  // Outside the fixed range, 1e16 gives "1e+16" and 1.5e-5 gives "1.5e-05". The exponent always
  // has at least two digits.
  text += digits[0];
  if (n > 1) {
    text += '.';
    text.append(digits, 1);
  }
  text += 'e';
  text += exponent < 0 ? '-' : '+';
  int abs_exponent = exponent < 0 ? -exponent : exponent;
  if (abs_exponent < 10) text += '0';
  text += std::to_string(abs_exponent);
  return text;
}

// Only the quote, the backslash and bytes below 0x20 are escaped. Every other byte, including
// UTF-8 sequences and 0x7F, is copied unchanged.
void write_json_string(std::string_view text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace kq::update
