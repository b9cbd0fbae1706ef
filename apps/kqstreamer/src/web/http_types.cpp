/*
 * Builds HTTP answers for the page, its JSON calls and its images, and finds headers by name with
 * ASCII case folded; the HttpAnswer::header method and find_header share one linear search.
 */
#include "web/http_types.h"

#include "kq/ascii.h"

namespace kq {

bool header_name_equals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// Scans in order and returns the first match, so for a repeated header the earlier value wins; the
// pointer stays valid only while the vector is unchanged.
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header_name_equals(header.name, name)) return &header.value;
  }
  return nullptr;
}

const std::string* HttpAnswer::header(std::string_view name) const { return find_header(headers, name); }

HttpAnswer json_response(const JsonValue& value, unsigned status) {
  HttpAnswer answer;
  answer.status = status;
  answer.body.reserve(128);
  write_json_compact(value, answer.body);
  // If the writer added nothing, "{}" is sent so the body is never empty.
  if (answer.body.empty()) answer.body = "{}";
  answer.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  answer.headers.push_back({"Cache-Control", "no-store"});
  return answer;
}

HttpAnswer page_response(std::string_view html) {
  HttpAnswer answer;
  answer.body.assign(html);
  answer.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  answer.headers.push_back({"Cache-Control", "no-store"});
  // No page of another site may show this one inside a frame and steer its buttons.
  answer.headers.push_back({"X-Frame-Options", "DENY"});
  answer.headers.push_back({"Content-Security-Policy", "frame-ancestors 'none'"});
  return answer;
}

HttpAnswer image_response(std::string_view png) {
  HttpAnswer answer;
  answer.body.assign(png);
  // Unlike the JSON and page answers, this one carries no Cache-Control header.
  answer.headers.push_back({"Content-Type", "image/png"});
  return answer;
}

}  // namespace kq
