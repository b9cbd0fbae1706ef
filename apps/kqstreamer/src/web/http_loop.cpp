#include "web/http_loop.h"

#include "web/http_guard.h"

namespace kq {

HttpAnswer answer_request(const HttpRequest& request, std::uint16_t bound_port, ApiBackend& backend,
                          const QuitAction& quit) {
  if (!request_allowed(request.headers(), bound_port)) {
    JsonValue refused = JsonValue::object();
    refused.set("error", "forbidden");
    return json_response(refused, 403);
  }
  ApiRequest api;
  api.method = request.method();
  api.target = request.target();
  api.path = api.target.substr(0, api.target.find('?'));
  api.body = request.body();
  return handle_http_request(api, backend, quit);
}

void http_server_loop(std::shared_ptr<HttpServer> server, std::uint16_t bound_port,
                      QuitAction quit, std::shared_ptr<ApiBackend> backend) {
  for (;;) {
    auto request = server->next_request();
    if (!request) break;
    HttpAnswer answer = answer_request(**request, bound_port, *backend, quit);
    (*request)->respond(std::move(answer));
  }
}

}  // namespace kq
