/*
 * Compares a request's Host and Origin headers with the loopback names and the bound port; a
 * header that is absent is not checked at all.
 */
#include "web/http_guard.h"

#include <string>

namespace kq {

namespace {

// The Host passes either bare or with exactly the bound port: with port 8080, "localhost" and
// "localhost:8080" pass, but "localhost:80" fails.
bool host_allowed(const std::string& host, const std::string& port) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    std::string bare = name;
    if (host == bare || host == bare + ":" + port) return true;
  }
  return false;
}

bool origin_allowed(const std::string& origin, const std::string& port) {
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

}  // namespace

bool request_allowed(const std::vector<HttpHeader>& headers, std::uint16_t bound_port) {
  const std::string port = std::to_string(bound_port);
  if (const std::string* host = find_header(headers, "host")) {
    if (!host_allowed(*host, port)) return false;
  }
  if (const std::string* origin = find_header(headers, "origin")) {
    if (!origin_allowed(*origin, port)) return false;
  }
  return true;
}

}  // namespace kq
