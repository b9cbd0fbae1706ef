#include "web/http_server.h"

// <utility> before Asio: its coroutine header uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <thread>

namespace kq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t kMaxConnections = 128;
// One source address may hold this many of them; a local program that opens more only pushes
// out its own waiting connections.
constexpr std::size_t kMaxConnectionsPerAddress = 32;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyDrainLimit = 16 * 1024 * 1024;
// Deadlines for a whole request line and header (from the end of the previous answer or the
// connection's start) and for a whole body: bytes that trickle in do not extend them.
constexpr auto kIdleTimeout = std::chrono::seconds(15);
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kPauseAfterClosing = std::chrono::milliseconds(1);

HttpMethod map_method(http::verb verb) {
  switch (verb) {
    case http::verb::get: return HttpMethod::Get;
    case http::verb::head: return HttpMethod::Head;
    case http::verb::post: return HttpMethod::Post;
    case http::verb::put: return HttpMethod::Put;
    case http::verb::delete_: return HttpMethod::Delete;
    case http::verb::connect: return HttpMethod::Connect;
    case http::verb::options: return HttpMethod::Options;
    case http::verb::trace: return HttpMethod::Trace;
    case http::verb::patch: return HttpMethod::Patch;
    default: return HttpMethod::Other;
  }
}

template <class Socket>
void no_inherit(Socket& socket) {
#ifdef _WIN32
  SOCKET handle = socket.native_handle();
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  int fd = static_cast<int>(socket.native_handle());
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#endif
}

class ServerImpl;
using tcp_executor = beast::tcp_stream::executor_type;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::ip::address peer, ServerImpl* server, std::size_t body_keep)
      : stream_(std::move(socket)), peer_(std::move(peer)), server_(server), body_keep_(body_keep) {}
  ~Session();

  void start() { read_header(); }
  void write(HttpAnswer answer);
  tcp_executor executor() { return stream_.get_executor(); }
  ServerImpl* server() const { return server_; }
  const net::ip::address& peer() const { return peer_; }
  // True while no request of this connection is with the program: it is idle or still sending
  // its request. Only such a connection is closed to make room.
  bool waiting() const { return waiting_; }
  std::chrono::steady_clock::time_point waiting_since() const { return waiting_since_; }
  void close() {
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  bool closed() const { return closed_; }
  // At least one request of this connection was answered.
  bool served() const { return served_; }
  bool has_unread_bytes() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

 private:
  void read_header();
  void read_body();
  void deliver();

  beast::tcp_stream stream_;
  net::ip::address peer_;
  bool waiting_ = true;
  bool closed_ = false;
  bool served_ = false;
  std::chrono::steady_clock::time_point waiting_since_ = std::chrono::steady_clock::now();
  ServerImpl* server_;
  std::size_t body_keep_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string body_;
  bool body_cut_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  char chunk_[8192];
};

class Request : public HttpRequest {
 public:
  Request(std::shared_ptr<ServerImpl> server, std::shared_ptr<Session> session, HttpMethod method,
          std::string method_text, std::string target, std::vector<HttpHeader> headers,
          std::string body, bool cut)
      : server_(std::move(server)), session_(std::move(session)), method_(method), method_text_(std::move(method_text)),
        target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)), cut_(cut) {}
  ~Request() override {
    if (session_) respond(HttpAnswer{500, {}, {}});
  }

  HttpMethod method() const override { return method_; }
  const std::string& method_text() const override { return method_text_; }
  const std::string& target() const override { return target_; }
  const std::vector<HttpHeader>& headers() const override { return headers_; }
  const std::string& body() const override { return body_; }
  bool body_cut() const override { return cut_; }
  void respond(HttpAnswer answer) override;

 private:
  // Keeps the server (and its I/O context) alive while the request waits for its answer.
  std::shared_ptr<ServerImpl> server_;
  std::shared_ptr<Session> session_;
  HttpMethod method_;
  std::string method_text_;
  std::string target_;
  std::vector<HttpHeader> headers_;
  std::string body_;
  bool cut_;
};

class ServerImpl : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::size_t body_keep) : acceptor_(io_), body_keep_(body_keep) {}
  ~ServerImpl() override {
    stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

  Status open(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return make_error("direccion", ec.message());
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return make_error("socket", ec.message());
    no_inherit(acceptor_);
#ifdef _WIN32
    // No other program may bind the same port beside this one and read its requests.
    acceptor_.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    // Lets a restarted program take its port back while old connections sit in TIME_WAIT. Not on
    // Windows, where the option would let two servers share one port.
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) return make_error("bind", ec.message());
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return make_error("listen", ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return ok_status();
  }

  void run() {
    accept();
    thread_ = std::thread([this] {
      auto guard = net::make_work_guard(io_);
      io_.run();
    });
  }

  std::uint16_t port() const override { return port_; }

  Result<std::unique_ptr<HttpRequest>> next_request() override {
    std::unique_lock<std::mutex> lock(queue_lock_);
    queue_ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return make_error("servidor HTTP detenido");
    auto request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      if (stopped_) return;
      stopped_ = true;
    }
    queue_ready_.notify_all();
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    io_.stop();
  }

  void push(std::unique_ptr<HttpRequest> request) {
    std::unique_lock<std::mutex> lock(queue_lock_);
    if (stopped_) {
      lock.unlock();
      return;  // dropped: its destructor answers 500 and the connection ends
    }
    queue_.push_back(std::move(request));
    lock.unlock();
    queue_ready_.notify_one();
  }

  net::io_context& io() { return io_; }
  std::atomic<std::size_t>& connections() { return connections_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      bool closed_one = false;
      if (!ec) {
        no_inherit(socket);
        beast::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error).address();
        Room room = peer_error ? Room::none : make_room(peer);
        if (room == Room::none) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          closed_one = room == Room::made;
          socket.set_option(tcp::no_delay(true), ec);
          connections_.fetch_add(1);
          auto session = std::make_shared<Session>(std::move(socket), peer, this, body_keep_);
          sessions_.push_back(session);
          session->start();
        }
      }
      if (!closed_one) return accept();
      // A crowd of new connections pushing each other out: a short pause lets the connections
      // just taken in send and deliver their requests before the next one may push them out.
      accept_pause_.expires_after(kPauseAfterClosing);
      accept_pause_.async_wait([this](beast::error_code wait_error) {
        if (wait_error != net::error::operation_aborted) accept();
      });
    });
  }

  enum class Room { free, made, none };

  // Makes room for a new connection from `peer` (on the I/O thread): when the address has used
  // its share, one of its own waiting connections is closed; when the server is full, one of
  // the address holding the most connections. Connections whose request is with the program are
  // never closed. The one closed: a connection that never had a request answered before one
  // that did (the page's kept-alive connections), one with nothing unread before one whose
  // request bytes are arriving, then the one waiting the longest.
  Room make_room(const net::ip::address& peer) {
    std::map<net::ip::address, std::size_t> per_address;
    std::size_t total = 0;
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    std::vector<std::shared_ptr<Session>> open;
    for (const auto& weak : sessions_) {
      auto session = weak.lock();
      if (!session || session->closed()) continue;
      ++per_address[session->peer()];
      ++total;
      open.push_back(std::move(session));
    }
    std::optional<net::ip::address> from;
    if (per_address[peer] >= kMaxConnectionsPerAddress) {
      from = peer;
    } else if (total >= kMaxConnections) {
      auto most = std::max_element(per_address.begin(), per_address.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      from = most->first;
    } else {
      return Room::free;
    }
    struct Candidate {
      std::tuple<bool, bool, std::chrono::steady_clock::time_point> rank;
      Session* session;
    };
    std::optional<Candidate> victim;
    for (auto& session : open) {
      if (session->peer() != *from || !session->waiting()) continue;
      Candidate c{{session->served(), session->has_unread_bytes(), session->waiting_since()}, session.get()};
      if (!victim || c.rank < victim->rank) victim = c;
    }
    if (!victim) return Room::none;
    victim->session->close();
    return Room::made;
  }

  // Declared before the I/O context: sessions destroyed with it still count themselves out.
  std::atomic<std::size_t> connections_{0};
  // The open connections, touched only on the I/O thread.
  std::vector<std::weak_ptr<Session>> sessions_;
  net::io_context io_{1};
  tcp::acceptor acceptor_;
  net::steady_timer accept_pause_{io_};
  std::size_t body_keep_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<std::unique_ptr<HttpRequest>> queue_;
  bool stopped_ = false;
};

Session::~Session() { server_->connections().fetch_sub(1); }

void Session::read_header() {
  waiting_ = true;
  waiting_since_ = std::chrono::steady_clock::now();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyDrainLimit);
  body_.clear();
  body_cut_ = false;
  stream_.expires_after(kIdleTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->stream_.expires_after(kReadTimeout);  // for the whole body
                            self->read_body();
                          });
}

void Session::read_body() {
  if (parser_->is_done()) return deliver();
  parser_->get().body().data = chunk_;
  parser_->get().body().size = sizeof(chunk_);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) return self->close();
                          std::size_t got = sizeof(self->chunk_) - self->parser_->get().body().size;
                          std::size_t room = self->body_.size() < self->body_keep_
                                                 ? self->body_keep_ - self->body_.size()
                                                 : 0;
                          self->body_.append(self->chunk_, got < room ? got : room);
                          if (got > room) self->body_cut_ = true;
                          self->read_body();
                        });
}

void Session::deliver() {
  waiting_ = false;
  stream_.expires_never();
  auto& message = parser_->get();
  keep_alive_ = message.keep_alive();
  version_ = message.version();
  std::vector<HttpHeader> headers;
  for (const auto& field : message) {
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  HttpMethod method = map_method(message.method());
  std::string method_text(message.method_string());
  std::string target(message.target());
  server_->push(std::make_unique<Request>(server_->shared_from_this(), shared_from_this(), method, std::move(method_text),
                                          std::move(target), std::move(headers), std::move(body_),
                                          body_cut_));
  body_.clear();
}

void Session::write(HttpAnswer answer) {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(version_);
  response->result(answer.status);
  for (auto& header : answer.headers) response->set(header.name, header.value);
  response->body() = std::move(answer.body);
  response->keep_alive(keep_alive_);
  response->prepare_payload();
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, *response,
                    [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                      if (ec || !self->keep_alive_) return self->close();
                      self->served_ = true;
                      self->read_header();
                    });
}

void Request::respond(HttpAnswer answer) {
  auto session = std::move(session_);
  session_.reset();
  if (!session) return;
  // The write happens on the I/O thread; a connection that has gone just drops it.
  auto executor = session->executor();
  net::post(executor, [session, answer = std::move(answer)]() mutable {
    session->write(std::move(answer));
  });
  server_.reset();
}

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::listen(const std::string& host, std::uint16_t port,
                                                       std::size_t body_keep) {
  auto server = std::make_shared<ServerImpl>(body_keep);
  if (auto status = server->open(host, port); !status) return status.error();
  server->run();
  return std::shared_ptr<HttpServer>(server);
}

}  // namespace kq
