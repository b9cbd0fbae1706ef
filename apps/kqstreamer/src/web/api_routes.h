// The web API's dispatcher: method and path to the route that answers them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/api_backend.h"
#include "web/http_types.h"

namespace kq {

// The action that ends the program (runs quit_app). Shared by the tray, the updater and the
// HTTP loop.
using QuitAction = std::shared_ptr<const std::function<void()>>;

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;    // the target up to the first '?'
  std::string target;  // the full target, query included
  std::string body;    // the body's first bytes as the server kept them
};

// Answers one request. Only GET and POST are routed; anything else gives 404.
HttpAnswer handle_http_request(const ApiRequest& request, ApiBackend& backend,
                               const QuitAction& quit);

// The channel list of a POST to /api/channels completed element by element; nullopt when
// "channels" is not an array or a gain is a number that no 32-bit float holds.
std::optional<std::vector<AudioChannelInfo>> channels_from_body(const JsonValue& body);

// Waits 80 ms, then runs the action once (used by the quit route so its answer leaves first).
void delayed_action(QuitAction action);

}  // namespace kq
