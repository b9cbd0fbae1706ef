// The local HTTP guard: only pages served by this program (or requests that name no page at
// all) may use the API. A request passes when its first Host header, if any, is "127.0.0.1" or
// "localhost", alone or followed by ":" and the port the server is bound to, and its first
// Origin header, if any, is exactly "http://127.0.0.1:PORT" or "http://localhost:PORT" with that
// same port. Values are compared byte for byte; header names without regard to ASCII case.
#pragma once

#include <cstdint>
#include <vector>

#include "web/http_types.h"

namespace kq {

bool request_allowed(const std::vector<HttpHeader>& headers, std::uint16_t bound_port);

}  // namespace kq
