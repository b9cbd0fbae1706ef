// What the local HTTP server hands to the program and what the program answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"

namespace kq {

// Request methods: one value for each method the server library knows, plus Other.
enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, Other };

struct HttpHeader {
  std::string name;
  std::string value;
};

// One complete answer: status, headers, body.
struct HttpAnswer {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header with this name (ASCII case folded), or nullptr.
  const std::string* header(std::string_view name) const;
};

// The value as compact JSON with "Content-Type: application/json; charset=utf-8" and
// "Cache-Control: no-store".
HttpAnswer json_response(const JsonValue& value, unsigned status = 200);

// The built-in page ("text/html; charset=utf-8", "Cache-Control: no-store"), never to be shown
// inside another page's frame ("X-Frame-Options: DENY",
// "Content-Security-Policy: frame-ancestors 'none'").
HttpAnswer page_response(std::string_view html);

// A built-in PNG image ("image/png", no Cache-Control).
HttpAnswer image_response(std::string_view png);

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// The first header of the list with this name, or nullptr.
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name);

}  // namespace kq
