#include "json_fields.h"

#include <cfloat>
#include <cmath>

namespace kq::proto_detail {

std::string describe(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Number:
      if (value.is_integer()) return "integer `" + to_json_compact(value) + "`";
      return "floating point `" + to_json_compact(value) + "`";
    case JsonValue::Type::String: {
      std::string text = "string ";
      append_json_string(text, value.as_string());
      return text;
    }
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  return "value";
}

Error invalid_type(const JsonValue& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error field_error(std::string_view field, const Error& inner) {
  return Error{"field `" + std::string(field) + "`: " + inner.text};
}

Result<std::vector<const JsonValue*>> record_fields(const JsonValue& value,
                                                    std::span<const std::string_view> names,
                                                    std::string_view record) {
  std::vector<const JsonValue*> fields(names.size(), nullptr);
  if (value.is_array()) {
    const JsonValue::Array& items = value.as_array();
    if (items.size() != names.size()) {
      return Error{"invalid length " + std::to_string(items.size()) + ", expected " +
                   std::to_string(names.size()) + " elements for " + std::string(record)};
    }
    for (std::size_t i = 0; i < items.size(); ++i) fields[i] = &items[i];
    return fields;
  }
  if (!value.is_object()) return invalid_type(value, std::string(record));
  for (const JsonValue::Member& member : value.as_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (member.first != names[i]) continue;
      if (fields[i] != nullptr) return Error{"duplicate field `" + std::string(names[i]) + "`"};
      fields[i] = &member.second;
      break;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (fields[i] == nullptr) return Error{"missing field `" + std::string(names[i]) + "`"};
  }
  return fields;
}

Result<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max,
                                    std::string_view type_name) {
  // Only the unsigned integer form qualifies: negative numbers, fractions and exponents
  // (1.0, 1e3) are refused, as are integers beyond 64 bits (held as doubles).
  std::optional<std::uint64_t> number = value.as_u64();
  if (!number || !value.is_integer()) return invalid_type(value, type_name);
  if (*number > max) {
    return Error{"invalid value: integer `" + std::to_string(*number) + "`, expected " +
                 std::string(type_name)};
  }
  return *number;
}

Result<float> read_f32(const JsonValue& value) {
  std::optional<double> number = value.is_number() ? value.as_double() : std::nullopt;
  if (!number) return invalid_type(value, "f32");
  double d = *number;
  // Values beyond the float range would round to infinity; infinity cannot be written back
  // (it becomes null, which no reader takes), so it is refused here.
  constexpr double kLargestRoundingToMax = static_cast<double>(FLT_MAX) + 0x1p103;
  if (!std::isfinite(d) || std::fabs(d) >= kLargestRoundingToMax) {
    return Error{"invalid value: " + describe(value) + ", expected a finite f32"};
  }
  return static_cast<float>(d);
}

Result<bool> read_bool(const JsonValue& value) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  return value.as_bool();
}

Result<std::string> read_text(const JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.as_string();
}

namespace {

std::string name_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

Result<std::size_t> find_name(std::string_view found, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == found) return i;
  }
  return Error{"unknown variant `" + std::string(found) + "`, expected one of " +
               name_list(names)};
}

}  // namespace

Result<std::size_t> read_enum(const JsonValue& value, std::span<const std::string_view> names,
                              JsonContext context) {
  if (value.is_string()) return find_name(value.as_string(), names);
  if (value.is_object()) {
    const JsonValue::Object& members = value.as_object();
    if (members.size() != 1) {
      return Error{"invalid value: map with " + std::to_string(members.size()) +
                   " members, expected one of " + name_list(names)};
    }
    Result<std::size_t> index = find_name(members[0].first, names);
    if (!index) return index;
    const JsonValue& inner = members[0].second;
    bool unit = inner.is_null() ||
                (context == JsonContext::message && inner.is_object() && inner.size() == 0);
    if (!unit) return invalid_type(inner, "unit variant");
    return index;
  }
  return invalid_type(value, "one of " + name_list(names));
}

void FieldReader::fail(std::size_t i, const Error& inner) {
  failed_ = true;
  error_ = field_error(names_[i], inner);
}

void FieldReader::u16(std::size_t i, std::uint16_t& out) {
  if (failed_) return;
  auto r = read_unsigned(*values_[i], 0xFFFF, "u16");
  if (!r) return fail(i, r.error());
  out = static_cast<std::uint16_t>(*r);
}

void FieldReader::u32(std::size_t i, std::uint32_t& out) {
  if (failed_) return;
  auto r = read_unsigned(*values_[i], 0xFFFFFFFFu, "u32");
  if (!r) return fail(i, r.error());
  out = static_cast<std::uint32_t>(*r);
}

void FieldReader::u64(std::size_t i, std::uint64_t& out) {
  if (failed_) return;
  auto r = read_unsigned(*values_[i], UINT64_MAX, "u64");
  if (!r) return fail(i, r.error());
  out = *r;
}

void FieldReader::f32(std::size_t i, float& out) {
  if (failed_) return;
  auto r = read_f32(*values_[i]);
  if (!r) return fail(i, r.error());
  out = *r;
}

void FieldReader::boolean(std::size_t i, bool& out) {
  if (failed_) return;
  auto r = read_bool(*values_[i]);
  if (!r) return fail(i, r.error());
  out = *r;
}

void FieldReader::text(std::size_t i, std::string& out) {
  if (failed_) return;
  auto r = read_text(*values_[i]);
  if (!r) return fail(i, r.error());
  out = std::move(r).value();
}

std::string position_suffix(std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

}  // namespace kq::proto_detail
