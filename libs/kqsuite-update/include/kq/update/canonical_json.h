// Canonical JSON: the one exact text of a value that an update manifest's signature covers.
// Compact, object keys sorted by their UTF-8 bytes, integers as digits, doubles as float_repr,
// strings with minimal escapes and every other character as its own UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq::update {

// Appends the canonical text of the value to out. Recursion follows the value's nesting, which
// the JSON reader bounds (kJsonMaxDepth).
void canonical_json(const JsonValue& value, std::string& out);

// The shortest text that reads back as the same double, in the script language's repr form:
// "1.0", "0.0001", "1e-05", "1e+16", "-0.0", "NaN", "Infinity", "-Infinity".
std::string float_repr(double value);

// Appends one quoted JSON string: \" \\ \b \f \n \r \t, \u00xx (lower-case hex) for the other
// control characters, every other byte as it stands.
void write_json_string(std::string_view text, std::string& out);

}  // namespace kq::update
