/*
 * Tests the Host and Origin check that decides whether a request may reach the local server. Each
 * table row becomes a header list and is checked against port 8870. A second test covers repeated
 * headers and header names written in any case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/http_guard.h"

namespace {

using kq::HttpHeader;

struct GuardCase {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool allowed;
};

// An absent field adds no header at all, which is not the same as a header with an empty value: a
// Host of "" is refused.
std::vector<HttpHeader> headers_of(const GuardCase& c) {
  std::vector<HttpHeader> headers;
  if (c.host) headers.push_back({"Host", *c.host});
  if (c.origin) headers.push_back({"Origin", *c.origin});
  return headers;
}

TEST(WebHttpGuard, HostAndOriginTable) {
  // The server is bound to 8870 in every case.
  const GuardCase cases[] = {
      {std::nullopt, std::nullopt, true},
      {"127.0.0.1:8870", std::nullopt, true},
      {"localhost:8870", std::nullopt, true},
      {"127.0.0.1", std::nullopt, true},
      {"localhost", std::nullopt, true},
      // Another port on this computer is another web page: refused.
      {"localhost:1", std::nullopt, false},
      {"127.0.0.1:8871", std::nullopt, false},
      {"127.0.0.1:08870", std::nullopt, false},
      {"127.0.0.1:", std::nullopt, false},
      {"Localhost", std::nullopt, false},
      {"LOCALHOST:8870", std::nullopt, false},
      {"127.0.0.2:8870", std::nullopt, false},
      {"127.0.0.1.evil:80", std::nullopt, false},
      {"127.0.0.1:8870.evil", std::nullopt, false},
      {"::1", std::nullopt, false},
      {"[::1]:8870", std::nullopt, false},
      {"127.0.0", std::nullopt, false},
      {"", std::nullopt, false},
      {"evil.example:8870", std::nullopt, false},
      {std::nullopt, "http://127.0.0.1:8870", true},
      {std::nullopt, "http://localhost:8870", true},
      {"127.0.0.1:8870", "http://localhost:8870", true},
      {std::nullopt, "http://127.0.0.1:8871", false},
      {std::nullopt, "http://localhost:3000", false},
      {std::nullopt, "http://localhost", false},
      {std::nullopt, "https://127.0.0.1:8870", false},
      {std::nullopt, "null", false},
      {std::nullopt, "http://127.0.0.1:8870.evil.example", false},
      {std::nullopt, "http://127.0.0.1:8870/", false},
      {std::nullopt, "http://evil.example", false},
      {std::nullopt, "", false},
      {"127.0.0.1:8870", "http://evil.example", false},
      {"evil.example", "http://127.0.0.1:8870", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kq::request_allowed(headers_of(c), 8870), c.allowed)
        << "host=" << c.host.value_or("(none)") << " origin=" << c.origin.value_or("(none)");
  }
}

// Header names are matched without regard to case, and only the first header of each name is
// checked. A later good or bad duplicate changes nothing. The same Origin fails on port 8870 and
// passes on port 9.
TEST(WebHttpGuard, OnlyTheFirstHeaderOfANameCountsAndNamesFoldCase) {
  std::vector<HttpHeader> first_good = {{"HOST", "127.0.0.1:8870"}, {"host", "evil.example"}};
  EXPECT_TRUE(kq::request_allowed(first_good, 8870));
  std::vector<HttpHeader> first_bad = {{"Host", "evil.example"}, {"Host", "127.0.0.1:8870"}};
  EXPECT_FALSE(kq::request_allowed(first_bad, 8870));
  std::vector<HttpHeader> origin_case = {{"oRiGiN", "http://localhost:9"}};
  EXPECT_FALSE(kq::request_allowed(origin_case, 8870));
  EXPECT_TRUE(kq::request_allowed(origin_case, 9));
}

}  // namespace
