// Strict JSON reader producing JsonValue.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kq/json.h"

namespace kq {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the well-formed UTF-8 sequence that starts at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = byte(at);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(byte(at + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(at + 1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return cont(byte(at + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(at + 1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return 0;
    return cont(byte(at + 2)) && cont(byte(at + 3)) ? 4 : 0;
  }
  return 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<JsonValue> read_document() {
    skip_space();
    JsonValue value;
    if (!read_value(value, 0)) return failure();
    skip_space();
    if (pos_ != text_.size()) {
      fail("trailing characters", pos_);
      return failure();
    }
    return value;
  }

 private:
  // Records the first error with the byte offset it refers to.
  bool fail(const char* message, std::size_t at) {
    message_ = message;
    error_pos_ = at;
    return false;
  }

  Error failure() const {
    // Line and column of the byte the error refers to, both counted from 1; the column counts
    // bytes from the start of the line.
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t end = error_pos_ < text_.size() ? error_pos_ : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = error_pos_ - line_start + 1;
    return Error{std::string(message_) + " at line " + std::to_string(line) + " column " +
                 std::to_string(column)};
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  bool at_end() const { return pos_ >= text_.size(); }

  bool read_value(JsonValue& out, int depth) {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    char c = text_[pos_];
    switch (c) {
      case 'n': return read_literal("null", JsonValue(nullptr), out);
      case 't': return read_literal("true", JsonValue(true), out);
      case 'f': return read_literal("false", JsonValue(false), out);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[': return read_array(out, depth + 1);
      case '{': return read_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail("expected value", pos_);
    }
  }

  bool read_literal(std::string_view word, JsonValue value, JsonValue& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= text_.size()) return fail("EOF while parsing a value", text_.size());
      if (text_[pos_ + i] != word[i]) return fail("expected ident", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool read_array(JsonValue& out, int depth) {
    if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;  // '['
    JsonValue::Array items;
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (text_[pos_] == ']') {
      ++pos_;
      out = JsonValue(std::move(items));
      return true;
    }
    while (true) {
      JsonValue item;
      if (!read_value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list", pos_);
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_space();
        if (!at_end() && text_[pos_] == ']') return fail("trailing comma", pos_);
        continue;
      }
      if (c == ']') {
        ++pos_;
        out = JsonValue(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`", pos_);
    }
  }

  bool read_object(JsonValue& out, int depth) {
    if (depth > kJsonMaxDepth) return fail("recursion limit exceeded", pos_);
    ++pos_;  // '{'
    JsonValue::Object members;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (text_[pos_] == '}') {
      ++pos_;
      out = JsonValue(std::move(members));
      return true;
    }
    while (true) {
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (text_[pos_] != '"') {
        if (text_[pos_] == '}') return fail("trailing comma", pos_);
        return fail("key must be a string", pos_);
      }
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (text_[pos_] != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_space();
      JsonValue value;
      if (!read_value(value, depth)) return false;
      members.emplace_back(std::move(key), std::move(value));
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (c == '}') {
        ++pos_;
        out = JsonValue(std::move(members));
        return true;
      }
      return fail("expected `,` or `}`", pos_);
    }
  }

  // Four hex digits at pos_; advances past them.
  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string", pos_);
      char c = text_[pos_];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape", pos_);
      unit = unit * 16 + digit;
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once.
      std::size_t start = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (at_end()) return fail("EOF while parsing a string", pos_);
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c >= 0x80) {
        std::size_t length = utf8_sequence_length(text_, pos_);
        if (length == 0) return fail("invalid unicode code point", pos_);
        out.append(text_.data() + pos_, length);
        pos_ += length;
        continue;
      }
      // Escape.
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string", pos_);
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::size_t escape_at = pos_ - 2;
          std::uint32_t unit;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail("lone trailing surrogate in hex escape", escape_at);
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size()) return fail("EOF while parsing a string", pos_);
              return fail("unexpected end of hex escape", pos_);
            }
            pos_ += 2;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail("lone leading surrogate in hex escape", escape_at);
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail("invalid escape", pos_ - 1);
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(JsonValue& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) return fail("invalid number", pos_);
    } else if (is_digit(text_[pos_])) {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail("invalid number", pos_);
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (!is_digit(text_[pos_])) return fail("invalid number", pos_);
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (!is_digit(text_[pos_])) return fail("invalid number", pos_);
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), u);
        if (ec == std::errc() && end == literal.data() + literal.size()) {
          out = JsonValue::from_u64(u);
          return true;
        }
      } else {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), i);
        if (ec == std::errc() && end == literal.data() + literal.size()) {
          out = JsonValue::from_i64(i);
          return true;
        }
      }
      // An integer beyond the 64-bit ranges is held as a double.
    }
    double d = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow reads as zero. strtod tells the two apart.
      std::string copy(literal);
      errno = 0;
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail("number out of range", start);
    } else if (ec != std::errc() || end != literal.data() + literal.size()) {
      return fail("invalid number", start);
    }
    if (std::isinf(d)) return fail("number out of range", start);
    out = JsonValue::from_double(d);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const char* message_ = "";
  std::size_t error_pos_ = 0;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Reader(text).read_document(); }

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kq
