// http_get over WinHTTP: a synchronous session per call, TLS 1.2/1.3, one time-out for every
// phase, and the secure-failure flags of a refused handshake kept per thread.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <vector>

#include "kq/core/http_client.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

// Secure-failure flags of the last refused handshake on this thread. http_get resets them before
// installing the status callback, and last_network_error reads them, so any error that is not a
// secure failure carries 0 here.
thread_local std::uint32_t t_secure_failure_flags = 0;

// For a secure failure WinHTTP passes a DWORD of failure bits in info. The first four bytes are
// kept for last_network_error. Every other notification, and a null or short info, is ignored.
void CALLBACK on_status(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD info_length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && info_length >= 4) {
    t_secure_failure_flags = *static_cast<const std::uint32_t*>(info);
  }
}

// Owns one HINTERNET and closes it when destroyed. It cannot be copied, so each handle is closed
// once. In http_get the request, connection and session are declared in that order, so they close
// in reverse: children before their parent.
class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// Must run straight after the failing WinHTTP call, before anything else can replace the thread's
// last error.
Error last_network_error(std::string_view host) {
  const DWORD code = GetLastError();
  return Error{network_error_text(code, t_secure_failure_flags, host)};
}

}  // namespace

Result<WebResponse> http_get(std::string_view url, const HttpHeaders& headers,
                             const HttpGetOptions& options) {
  auto parsed = parse_http_url(url);
  if (!parsed) return parsed.error();
  // Only the body loop checks the deadline against this start. The earlier phases are bounded by
  // the per-phase time-outs alone.
  const auto started = std::chrono::steady_clock::now();

  const std::wstring agent = to_wide(http_user_agent(headers));
  HINTERNET opened = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
  if (!opened) {
    // Fallback when a session with the automatic proxy type cannot be opened. If this one fails
    // too, the error comes from GetLastError.
    opened = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  }
  Handle session(opened);
  if (!session) return last_network_error(parsed->host);
  const int timeout = options.timeout_ms;
  // One value in milliseconds for resolving, connecting, sending and receiving. For example, 5000
  // lets each phase take up to 5 s on its own.
  WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // TLS 1.3 is asked for with 1.2. If the system refuses that set, 1.2 alone is set, and the
  // result of that second call is not checked.
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  t_secure_failure_flags = 0;
  // Only secure-failure notifications reach on_status.
  WinHttpSetStatusCallback(session.get(), on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

  const std::wstring host = to_wide(parsed->host);
  Handle connection(WinHttpConnect(session.get(), host.c_str(), parsed->port, 0));
  if (!connection) return last_network_error(parsed->host);
  const std::wstring path = to_wide(parsed->path);
  Handle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parsed->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return last_network_error(parsed->host);

  const std::string lines = http_extra_header_lines(headers);
  const std::wstring wide_lines = to_wide(lines);
  // A length of -1 tells WinHTTP to measure the null-terminated header text itself.
  BOOL sent = lines.empty()
                  ? WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                       WINHTTP_NO_REQUEST_DATA, 0, 0, 0)
                  : WinHttpSendRequest(request.get(), wide_lines.c_str(), static_cast<DWORD>(-1),
                                       WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
  if (!sent) return last_network_error(parsed->host);
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return last_network_error(parsed->host);

  WebResponse response;
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                          WINHTTP_NO_HEADER_INDEX)) {
    // If the status cannot be queried, it stays 0. A value above 65535 also gives 0.
    response.status = status <= 65535 ? static_cast<std::uint16_t>(status) : 0;
  }

  // Reused for every read. A piece handed to the sink points into this buffer, so it is only valid
  // during that call.
  std::vector<char> buffer(kHttpChunkBytes, 0);
  for (;;) {
    if (options.deadline.count() > 0 &&
        std::chrono::steady_clock::now() - started > options.deadline) {
      return Error{network_error_text(kNetErrTimeout, 0, parsed->host)};
    }
    // Wait for what has arrived, then read at most one buffer of it, so the deadline is looked
    // at between pieces however slowly they come.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) return last_network_error(parsed->host);
    // Zero bytes available marks the end of the body.
    if (available == 0) break;
    DWORD read = 0;
    const DWORD ask = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    if (!WinHttpReadData(request.get(), buffer.data(), ask, &read)) {
      return last_network_error(parsed->host);
    }
    if (read == 0) break;
    std::string_view piece(buffer.data(), read);
    if (options.sink) {
      // A sink that returns false ends the download. The response is still returned as a success,
      // with an empty body.
      if (!(*options.sink)(piece)) break;
    } else {
      response.body.append(piece);
      // The piece that crosses the limit is kept. The body can therefore exceed
      // kHttpMemoryBodyLimit by up to one buffer, and it is still returned as a success.
      if (response.body.size() > kHttpMemoryBodyLimit) break;
    }
  }
  return response;
}

}  // namespace kq
