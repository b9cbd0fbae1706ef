// Compact and pretty JSON writers.
#include <charconv>
#include <cmath>

#include "kq/json.h"

namespace kq {
namespace {

// Appends ".0" when the shortest text of a finite value reads as an integer.
std::string with_decimal_point(const char* begin, const char* end) {
  std::string text(begin, end);
  // Any '.', 'e' or 'E' already marks the text as non-integral, so "1e+300" stays as it is, while
  // "90" from 90.0 becomes "90.0" and does not read back as an integer.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Integer forms print exactly with std::to_string. The Single form is held as a double and is
// narrowed to float first, so its shortest float text is used: 0.8f prints as 0.8 instead of
// 0.800000011920929.
void write_number(const JsonValue& value, std::string& out) {
  switch (value.number_form()) {
    case JsonValue::NumberForm::Unsigned: out += std::to_string(*value.as_u64()); return;
    case JsonValue::NumberForm::Signed: out += std::to_string(*value.as_i64()); return;
    case JsonValue::NumberForm::Double: out += format_json_double(*value.as_double()); return;
    case JsonValue::NumberForm::Single:
      out += format_json_float(static_cast<float>(*value.as_double()));
      return;
  }
}

// Appends to `out` without clearing it and recurses once per nesting level of the value.
// Containers put a comma before every element but the first. Object members are written in the
// order as_object yields them, and a repeated key is written each time it occurs.
void write_compact(const JsonValue& value, std::string& out) {
  switch (value.type()) {
    case JsonValue::Type::Null: out += "null"; return;
    case JsonValue::Type::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Type::Number: write_number(value, out); return;
    case JsonValue::Type::String: append_json_string(out, value.as_string()); return;
    case JsonValue::Type::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      out += '{';
      bool first = true;
      for (const JsonValue::Member& member : value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, member.first);
        out += ':';
        write_compact(member.second, out);
      }
      out += '}';
      return;
    }
  }
}

// Starts a new line indented two spaces per level. On the shown calls, level starts at 0 and only
// grows by one.
void newline_and_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Only non-empty arrays and objects are spread over lines. Each element goes on its own line one
// level deeper, with its comma left at the end of the previous line, and the closing bracket sits
// on a line at the container's own level. Empty containers and every scalar go through the compact
// writer, so "[]" and "{}" stay on one line. No newline follows the outermost value.
void write_pretty(const JsonValue& value, std::string& out, int level) {
  switch (value.type()) {
    case JsonValue::Type::Array: {
      const JsonValue::Array& items = value.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const JsonValue& item : items) {
        if (!first) out += ',';
        first = false;
        newline_and_indent(out, level + 1);
        write_pretty(item, out, level + 1);
      }
      newline_and_indent(out, level);
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      const JsonValue::Object& members = value.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const JsonValue::Member& member : members) {
        if (!first) out += ',';
        first = false;
        newline_and_indent(out, level + 1);
        append_json_string(out, member.first);
        // The pretty form puts a space after the colon; the compact form does not.
        out += ": ";
        write_pretty(member.second, out, level + 1);
      }
      newline_and_indent(out, level);
      out += '}';
      return;
    }
    default:
      write_compact(value, out);
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Reading the byte as unsigned stops bytes from 0x80 up from comparing below 0x20 where char
    // is signed.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_json_double(double value) {
  // JSON has no text for NaN or infinity, so both become null.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back to the same value, and 64
  // bytes hold any such double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return with_decimal_point(buffer, result.ptr);
}

std::string format_json_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return with_decimal_point(buffer, result.ptr);
}

// Unlike the to_json_ functions, this appends to a string the caller already holds.
void write_json_compact(const JsonValue& value, std::string& out) { write_compact(value, out); }

std::string to_json_compact(const JsonValue& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_json_pretty(const JsonValue& value) {
  std::string out;
  write_pretty(value, out, 0);
  return out;
}

}  // namespace kq
