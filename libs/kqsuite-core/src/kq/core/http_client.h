// The suite's HTTPS client: one blocking GET of an http:// or https:// address, with extra
// request headers, one time-out for every phase, TLS 1.2 or newer with the server's certificate
// always verified, and a Spanish error text that tells an ordinary user what to check.
// The body comes back in memory (cut once it passes 64 MiB) or, for downloads, piece by piece
// to a sink. Any status the server sends is a success; the status is the caller's business.
//
// Windows: WinHTTP. Linux: libcurl; there the environment variable CURL_CA_BUNDLE, when set,
// names the file of trusted certificate authorities (as the curl tool reads it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq/result.h"

namespace kq {

struct WebResponse {
  std::uint16_t status = 0;  // 0 when the status could not be read
  std::string body;          // empty when a sink took the data
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes one piece of the body (1 to kHttpChunkBytes bytes, in order); false stops the transfer,
// which then ends as a success with the status and an empty body.
using HttpChunkSink = std::function<bool(std::string_view piece)>;

inline constexpr std::size_t kHttpChunkBytes = 65536;
inline constexpr std::size_t kHttpMemoryBodyLimit = 67108864;
// The user agent when the caller names none.
inline constexpr std::string_view kSuiteUserAgent = "KQSuite";

struct HttpGetOptions {
  std::int32_t timeout_ms = 30000;  // for every phase: resolve, connect, send, each receive
  // The whole call, 0 for none. A transfer still running then ends with the time-out error.
  std::chrono::milliseconds deadline{0};
  const HttpChunkSink* sink = nullptr;
};

Result<WebResponse> http_get(std::string_view url, const HttpHeaders& headers,
                             const HttpGetOptions& options);

// ---- Pure helpers, the same on every platform ----

struct HttpUrl {
  bool secure = false;
  std::string host;   // as written (an IPv6 address keeps its brackets)
  std::uint16_t port = 0;
  std::string path;   // from the first "/" on, query included; "/" when there is none
};

// "https://" (port 443) or "http://" (port 80), exactly in lower case; a port after the last
// ":" of the authority when everything behind it is digits. Error "URL no válida".
Result<HttpUrl> parse_http_url(std::string_view url);

// True for the name User-Agent in any ASCII case.
bool is_user_agent_header(std::string_view name);
// The value of the first header named User-Agent (any ASCII case), else kSuiteUserAgent.
std::string http_user_agent(const HttpHeaders& headers);
// Every other header as "Name: value\r\n", in order.
std::string http_extra_header_lines(const HttpHeaders& headers);

// Flags of a refused secure connection (the WinHTTP secure-failure bits).
inline constexpr std::uint32_t kSecureFailRevocation = 0x01;
inline constexpr std::uint32_t kSecureFailInvalidCa = 0x08;
inline constexpr std::uint32_t kSecureFailCertName = 0x10;
inline constexpr std::uint32_t kSecureFailCertDate = 0x20;
inline constexpr std::uint32_t kSecureFailChannel = 0x80000000u;

// The network error codes that carry an explanation (WinHTTP's numbers; the Linux client maps
// its errors onto them).
inline constexpr std::uint32_t kNetErrTimeout = 12002;
inline constexpr std::uint32_t kNetErrInvalidUrl = 12005;
inline constexpr std::uint32_t kNetErrNameNotResolved = 12007;
inline constexpr std::uint32_t kNetErrCannotConnect = 12029;
inline constexpr std::uint32_t kNetErrConnectionError = 12030;
inline constexpr std::uint32_t kNetErrSecureFailure = 12175;
inline constexpr std::uint32_t kNetErrProxyAutodetect = 12180;

// "error de red <code>", followed by " (<explanation>)" for the codes above. For a refused
// secure connection the explanation names the reason taken from the flags; a name mismatch
// names `site_host`, the server that should have answered.
std::string network_error_text(std::uint32_t code, std::uint32_t secure_flags,
                               std::string_view site_host);

}  // namespace kq
