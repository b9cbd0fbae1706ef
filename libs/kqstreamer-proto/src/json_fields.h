// Building blocks shared by the record readers of this library (not installed).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq::proto_detail {

// A short description of a JSON value for error messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const JsonValue& value);

Error invalid_type(const JsonValue& value, std::string_view expected);
Error field_error(std::string_view field, const Error& inner);

// The values of a record's fields in field order, from its object or array form. In object
// form unknown members are skipped, a repeated field is refused and the first missing field
// is named; in array form the count must match.
Result<std::vector<const JsonValue*>> record_fields(const JsonValue& value,
                                                    std::span<const std::string_view> names,
                                                    std::string_view record);

Result<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max,
                                    std::string_view type_name);
Result<float> read_f32(const JsonValue& value);
Result<bool> read_bool(const JsonValue& value);
Result<std::string> read_text(const JsonValue& value);

// Reads one enumeration value by name: names are in index order.
Result<std::size_t> read_enum(const JsonValue& value, std::span<const std::string_view> names,
                              JsonContext context);

// Field-by-field conversion helper: reads fields in order and stops at the first error.
class FieldReader {
 public:
  FieldReader(std::span<const std::string_view> names, const std::vector<const JsonValue*>& values,
              JsonContext context)
      : names_(names), values_(values), context_(context) {}

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  JsonContext context() const { return context_; }

  void u16(std::size_t i, std::uint16_t& out);
  void u32(std::size_t i, std::uint32_t& out);
  void u64(std::size_t i, std::uint64_t& out);
  void f32(std::size_t i, float& out);
  void boolean(std::size_t i, bool& out);
  void text(std::size_t i, std::string& out);

  // Any reader of the form Result<T>(const JsonValue&, JsonContext).
  template <class T, class F>
  void with(std::size_t i, T& out, F reader) {
    if (failed_) return;
    auto result = reader(*values_[i], context_);
    if (!result) return fail(i, result.error());
    out = std::move(result).value();
  }

 private:
  void fail(std::size_t i, const Error& inner);

  std::span<const std::string_view> names_;
  const std::vector<const JsonValue*>& values_;
  JsonContext context_;
  bool failed_ = false;
  Error error_;
};

// " at line L column C" for the byte offset `end` (the column of the byte before it), as the
// JSON reader reports positions.
std::string position_suffix(std::string_view text, std::size_t end);

}  // namespace kq::proto_detail
