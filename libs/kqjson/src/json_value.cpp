#include <cmath>
#include <limits>
#include <unordered_set>

#include "kq/json.h"

namespace kq {

JsonValue JsonValue::from_u64(std::uint64_t value) {
  Number n{NumberForm::Unsigned, {}};
  n.u = value;
  return JsonValue(n);
}

JsonValue JsonValue::from_i64(std::int64_t value) {
  if (value >= 0) return from_u64(static_cast<std::uint64_t>(value));
  Number n{NumberForm::Signed, {}};
  n.i = value;
  return JsonValue(n);
}

JsonValue JsonValue::from_double(double value) {
  Number n{NumberForm::Double, {}};
  n.d = value;
  return JsonValue(n);
}

JsonValue JsonValue::from_float(float value) {
  Number n{NumberForm::Single, {}};
  n.d = static_cast<double>(value);
  return JsonValue(n);
}

JsonValue::Type JsonValue::type() const {
  switch (data_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2: return Type::Number;
    case 3: return Type::String;
    case 4: return Type::Array;
    default: return Type::Object;
  }
}

JsonValue::NumberForm JsonValue::number_form() const { return std::get<Number>(data_).form; }

bool JsonValue::is_integer() const {
  if (!is_number()) return false;
  NumberForm form = number_form();
  return form == NumberForm::Unsigned || form == NumberForm::Signed;
}

std::optional<std::uint64_t> JsonValue::as_u64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = std::get<Number>(data_);
  if (n.form == NumberForm::Unsigned) return n.u;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_i64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = std::get<Number>(data_);
  if (n.form == NumberForm::Signed) return n.i;
  if (n.form == NumberForm::Unsigned &&
      n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n.u);
  }
  return std::nullopt;
}

std::optional<double> JsonValue::as_double() const {
  if (!is_number()) return std::nullopt;
  const Number& n = std::get<Number>(data_);
  switch (n.form) {
    case NumberForm::Unsigned: return static_cast<double>(n.u);
    case NumberForm::Signed: return static_cast<double>(n.i);
    default: return n.d;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& member : as_object()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  Object& object = as_object();
  object.emplace_back(std::move(key), std::move(value));
  return object.back().second;
}

void JsonValue::append_member(std::string key, JsonValue value) {
  as_object().emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> JsonValue::first_repeated_key() const {
  if (!is_object()) return std::nullopt;
  // Hashing keeps this linear: objects from the network can hold very many members.
  std::unordered_set<std::string_view> seen;
  for (const Member& member : as_object()) {
    if (!seen.insert(member.first).second) return member.first;
  }
  return std::nullopt;
}

std::size_t JsonValue::size() const {
  if (is_array()) return as_array().size();
  if (is_object()) return as_object().size();
  return 0;
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (data_.index() != other.data_.index()) return false;
  switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return as_bool() == other.as_bool();
    case Type::String: return as_string() == other.as_string();
    case Type::Array: return as_array() == other.as_array();
    case Type::Object: return as_object() == other.as_object();
    case Type::Number: {
      const Number& a = std::get<Number>(data_);
      const Number& b = std::get<Number>(other.data_);
      if (a.form != b.form) return false;
      if (a.form == NumberForm::Unsigned) return a.u == b.u;
      if (a.form == NumberForm::Signed) return a.i == b.i;
      return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
    }
  }
  return false;
}

}  // namespace kq
