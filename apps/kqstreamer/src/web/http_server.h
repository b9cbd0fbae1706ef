// The local HTTP/1.1 server: Boost.Beast over Boost.Asio on one I/O thread that accepts
// connections, reads requests and writes answers, and a queue of complete requests that the
// program takes (http_server_loop) and answers exactly once each.
//
// Limits: at most 128 connections at once and 32 from one source address; a new connection
// beyond either closes the connection of that address (or, for the total, of the address holding
// the most) that has been waiting for its next request the longest, and is itself closed when
// every such connection has a request with the program. Request line and headers at most
// 16 KiB, a body is kept up to `body_keep` bytes (the rest is read and dropped, and the request
// says it was cut), bodies over 16 MiB close the connection. Request line and headers must
// arrive within 15 s of the connection's start or the previous answer, a body within 10 s of its
// header, however the bytes trickle in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kq/result.h"
#include "web/http_types.h"

namespace kq {

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  virtual HttpMethod method() const = 0;
  virtual const std::string& method_text() const = 0;
  // The target exactly as received: path plus optional query.
  virtual const std::string& target() const = 0;
  // Every header in the order received, repeated names included.
  virtual const std::vector<HttpHeader>& headers() const = 0;
  // The body's first bytes (at most the server's body_keep); body_cut() when more came.
  virtual const std::string& body() const = 0;
  virtual bool body_cut() const = 0;
  // Answers the request; only the first call counts. A request dropped without an answer is
  // answered with status 500 and an empty body.
  virtual void respond(HttpAnswer answer) = 0;
};

class HttpServer {
 public:
  static constexpr std::size_t kDefaultBodyKeep = 256 * 1024;

  virtual ~HttpServer() = default;

  // Listens on host:port ("127.0.0.1"); port 0 lets the system choose.
  static Result<std::shared_ptr<HttpServer>> listen(const std::string& host, std::uint16_t port,
                                                    std::size_t body_keep = kDefaultBodyKeep);

  virtual std::uint16_t port() const = 0;
  // Blocks until the next complete request; an error once the server was stopped.
  virtual Result<std::unique_ptr<HttpRequest>> next_request() = 0;
  // Stops accepting and delivering; waiting next_request calls return an error.
  virtual void stop() = 0;
};

}  // namespace kq
