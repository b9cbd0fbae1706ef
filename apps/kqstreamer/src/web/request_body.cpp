/*
 * Turns a raw request body into a JsonValue and reads typed members from it. Each accessor gives
 * an empty result, not an error, when the body is not an object, lacks the key or holds another
 * type there.
 */
#include "web/request_body.h"

namespace kq {

JsonValue read_json_body(std::string_view body) {
  // Cutting at the limit may split a multi-byte character, which then fails the UTF-8 check rather
  // than the parse; both cases give null.
  if (body.size() > kBodyReadLimit) body = body.substr(0, kBodyReadLimit);
  if (!is_valid_utf8(body)) return nullptr;
  auto parsed = parse_json(body);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

std::optional<std::string> body_string(const JsonValue& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const JsonValue* value = body.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<bool> body_bool(const JsonValue& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const JsonValue* value = body.find(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

const JsonValue* body_array(const JsonValue& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const JsonValue* value = body.find(key);
  if (!value || !value->is_array()) return nullptr;
  return value;
}

}  // namespace kq
