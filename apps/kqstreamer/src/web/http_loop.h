// The request loop: takes the server's requests, refuses those of other pages (403
// {"error":"forbidden"}, body never read), and answers the rest through the dispatcher.
// Reading requests (GET and every method without a route) are answered by a few workers side
// by side, so a slow one never holds the page's others; actions (POST) are answered by one
// worker of their own, one at a time and in order. Returns when the server stops delivering
// requests, after the workers have answered what they hold.
#pragma once

#include <cstdint>
#include <memory>

#include "web/api_routes.h"
#include "web/http_server.h"

namespace kq {

inline constexpr int kHttpReadWorkers = 3;

void http_server_loop(std::shared_ptr<HttpServer> server, std::uint16_t bound_port,
                      QuitAction quit, std::shared_ptr<ApiBackend> backend);

// One request through guard and dispatcher.
HttpAnswer answer_request(const HttpRequest& request, std::uint16_t bound_port, ApiBackend& backend,
                          const QuitAction& quit);

}  // namespace kq
