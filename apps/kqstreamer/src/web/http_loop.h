// The request loop: takes the server's requests one at a time, in order, refuses those of other
// pages (403 {"error":"forbidden"}, body never read), and answers the rest through the
// dispatcher. Returns when the server stops delivering requests.
#pragma once

#include <cstdint>
#include <memory>

#include "web/api_routes.h"
#include "web/http_server.h"

namespace kq {

void http_server_loop(std::shared_ptr<HttpServer> server, std::uint16_t bound_port,
                      QuitAction quit, std::shared_ptr<ApiBackend> backend);

// One request through guard and dispatcher.
HttpAnswer answer_request(const HttpRequest& request, std::uint16_t bound_port, ApiBackend& backend,
                          const QuitAction& quit);

}  // namespace kq
