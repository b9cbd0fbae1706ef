// Reading a route's JSON body: the first 256 KiB at most, valid UTF-8, one JSON document; a body
// that is empty, cut off, not UTF-8 or not JSON reads as null. Values are taken by key only when
// the body is an object holding the key with the expected type; otherwise the caller's default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

inline constexpr std::size_t kBodyReadLimit = 256 * 1024;

// Only the first kBodyReadLimit bytes are looked at; a longer body is thus cut-off JSON.
JsonValue read_json_body(std::string_view body);

std::optional<std::string> body_string(const JsonValue& body, std::string_view key);
std::optional<bool> body_bool(const JsonValue& body, std::string_view key);
const JsonValue* body_array(const JsonValue& body, std::string_view key);

}  // namespace kq
