// http_get over libcurl. Certificates are always verified (peer and host name), TLS 1.2 is the
// oldest version offered, and errors are reported with the suite's network texts: curl's codes
// are mapped onto the numbers those texts are keyed by.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "kq/core/http_client.h"
#include "kq/core/paths.h"

namespace kq {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpChunkSink* sink = nullptr;
  std::string body;
  bool stopped_here = false;  // the sink or the memory limit ended the transfer
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view bytes(data, total);
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kHttpChunkBytes);
    bytes.remove_prefix(piece.size());
    if (transfer->sink) {
      if (!(*transfer->sink)(piece)) {
        transfer->stopped_here = true;
        return 0;
      }
    } else {
      transfer->body.append(piece);
      if (transfer->body.size() > kHttpMemoryBodyLimit) {
        transfer->stopped_here = true;
        return 0;
      }
    }
  }
  return total;
}

// OpenSSL's certificate verification results that curl reports after a refused peer.
constexpr long kX509CertNotYetValid = 9;
constexpr long kX509CertHasExpired = 10;
constexpr long kX509UnableToGetCrl = 3;
constexpr long kX509CrlNotYetValid = 11;
constexpr long kX509CrlHasExpired = 12;
constexpr long kX509Unspecified = 1;  // what curl reports after its own host-name check fails
constexpr long kX509HostnameMismatch = 62;

std::uint32_t verify_result_flags(long result) {
  switch (result) {
    case kX509CertNotYetValid:
    case kX509CertHasExpired: return kSecureFailCertDate;
    case kX509UnableToGetCrl:
    case kX509CrlNotYetValid:
    case kX509CrlHasExpired: return kSecureFailRevocation;
    // curl checks the host name itself once the chain was accepted.
    case 0:
    case kX509Unspecified:
    case kX509HostnameMismatch: return kSecureFailCertName;
    default: return kSecureFailInvalidCa;
  }
}

std::string curl_error_text(CURLcode code, long verify_result, std::string_view host) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return network_error_text(kNetErrTimeout, 0, host);
    case CURLE_URL_MALFORMAT: return network_error_text(kNetErrInvalidUrl, 0, host);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return network_error_text(kNetErrNameNotResolved, 0, host);
    case CURLE_COULDNT_CONNECT: return network_error_text(kNetErrCannotConnect, 0, host);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return network_error_text(kNetErrConnectionError, 0, host);
    case CURLE_PEER_FAILED_VERIFICATION:
      return network_error_text(kNetErrSecureFailure, verify_result_flags(verify_result), host);
    case CURLE_SSL_CACERT_BADFILE:
      return network_error_text(kNetErrSecureFailure, kSecureFailInvalidCa, host);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return network_error_text(kNetErrSecureFailure, 0, host);
    default: return network_error_text(static_cast<std::uint32_t>(code), 0, host);
  }
}

}  // namespace

Result<WebResponse> http_get(std::string_view url, const HttpHeaders& headers,
                             const HttpGetOptions& options) {
  auto parsed = parse_http_url(url);
  if (!parsed) return parsed.error();
  global_init_once();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error{"error de red: no se pudo preparar la conexión"};
  CURL* h = curl.get();

  const std::string address = std::string(parsed->secure ? "https://" : "http://") + parsed->host +
                              ":" + std::to_string(parsed->port) + parsed->path;
  const std::string agent = http_user_agent(headers);
  std::unique_ptr<curl_slist, SlistDeleter> extra;
  for (const auto& [name, value] : headers) {
    if (is_user_agent_header(name)) continue;
    curl_slist* next = curl_slist_append(extra.get(), (name + ": " + value).c_str());
    if (!next) return Error{"error de red: sin memoria para las cabeceras"};
    extra.release();
    extra.reset(next);
  }
  // No "Accept" of curl's own: only the caller's headers go out.
  curl_slist* no_accept = curl_slist_append(extra.get(), "Accept:");
  if (no_accept) {
    extra.release();
    extra.reset(no_accept);
  }

  Transfer transfer;
  transfer.sink = options.sink;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const long timeout_ms = std::max<long>(options.timeout_ms, 1);
  const long timeout_s = std::max<long>((timeout_ms + 999) / 1000, 1);

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed as WinHTTP does: never from a secure address to a plain one.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, parsed->secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Security: the peer's certificate and host name are always checked; TLS 1.2 at least.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const auto ca_file = get_env("CURL_CA_BUNDLE");
  if (ca_file && !ca_file->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  // The time-out of every phase: resolving and connecting (TLS handshake included), and any
  // stretch of that length in which nothing arrives.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_s);
  if (options.deadline.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_here)) {
    long verify_result = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    return Error{curl_error_text(code, verify_result, parsed->host)};
  }
  WebResponse response;
  response.status = status > 0 && status <= 65535 ? static_cast<std::uint16_t>(status) : 0;
  if (!options.sink) response.body = std::move(transfer.body);
  return response;
}

}  // namespace kq
