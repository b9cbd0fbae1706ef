// The local HTTP server and its request loop on a loopback port chosen by the system.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "web/http_loop.h"
#include "web/http_server.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sends raw bytes and reads until the server closes the connection (or `until` is seen).
std::string talk(std::uint16_t port, const std::string& bytes, const std::string& until = {}) {
  // Each call opens its own io_context and connection, so calls are independent and can run from
  // any thread.
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  boost::system::error_code ec;
  net::write(socket, net::buffer(bytes), ec);  // the server may close before reading it all
  // The write error is cleared so the read loop always starts. A refusal or a response that was
  // already sent can still be read.
  ec.clear();
  std::string received;
  char chunk[4096];
  // The loop ends on the first read error, which includes the end of stream when the server
  // closes. Bytes from that last read are still appended.
  while (!ec) {
    std::size_t n = socket.read_some(net::buffer(chunk), ec);
    received.append(chunk, n);
    if (!until.empty() && received.find(until) != std::string::npos) break;
  }
  return received;
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  // The body is everything after the first blank line. A response without one gives an empty body.
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(WebHttpServer, DeliversRequestsInOrderWithTheirParts) {
  // Port 0 lets the system pick a free loopback port. The third argument is the body limit, 16
  // bytes in this test.
  auto server = kq::HttpServer::listen("127.0.0.1", 0, 16);
  ASSERT_TRUE(server.ok()) << server.error_text();
  auto srv = *server;
  ASSERT_NE(srv->port(), 0);

  // The client sends from another thread while this thread takes and answers the request. talk
  // only returns once the connection closes, so the join comes after respond.
  std::thread client([port = srv->port()] {
    talk(port,
             "POST /api/x?y=1 HTTP/1.1\r\nHost: a\r\nX-One: 1\r\nx-one: 2\r\nContent-Length: 20\r\n"
             "Connection: close\r\n\r\n0123456789abcdefghij");
  });
  auto request = srv->next_request();
  ASSERT_TRUE(request.ok());
  EXPECT_EQ((*request)->method(), kq::HttpMethod::Post);
  EXPECT_EQ((*request)->target(), "/api/x?y=1");
  // The body is kept up to the server's limit (16 bytes here) and marked as cut.
  EXPECT_EQ((*request)->body(), "0123456789abcdef");
  EXPECT_TRUE((*request)->body_cut());
  const auto& headers = (*request)->headers();
  // Index 0 is Host. The two X-One headers stay separate entries in arrival order, and each keeps
  // the case its name had on the wire.
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(headers[1].name, "X-One");
  EXPECT_EQ(headers[1].value, "1");
  EXPECT_EQ(headers[2].value, "2");
  (*request)->respond(kq::HttpAnswer{204, {}, {}});
  client.join();
  srv->stop();
  // After stop, next_request gives an error instead of a request.
  EXPECT_FALSE(srv->next_request().ok());
}

// Runs the real loop with a backend that only serves the page routes and /api/version.
class WebHttpLoop : public ::testing::Test {
 protected:
  // Every endpoint except apply_settings answers Unavailable. apply_settings only counts its
  // calls, so a test can show that a refused request never reached the backend.
  class NullBackend : public kq::ApiBackend {
   public:
    // Atomic because the loop thread increments it while the test thread reads it.
    std::atomic<int> settings_calls{0};
    kq::JsonValue state() override { return kq::JsonValue::object(); }
    kq::Maybe<kq::JsonValue> devices() override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::JsonValue> update_status() override { return kq::Unavailable{"no"}; }
    kq::Status start_streaming() override { return kq::ok_status(); }
    void stop_streaming() override {}
    kq::Maybe<bool> toggle_privacy() override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::Result<std::string>> pair(const std::string&, const std::string&) override {
      return kq::Unavailable{"no"};
    }
    kq::Maybe<kq::JsonValue> apply_settings(const kq::JsonValue&) override {
      settings_calls.fetch_add(1);
      return kq::JsonValue::object();
    }
    kq::Maybe<kq::JsonValue> set_channels(const std::vector<kq::AudioChannelInfo>&) override { return kq::Unavailable{"no"}; }
    kq::Maybe<std::string> regen_pin() override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::JsonValue> set_autostart(bool) override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::ObsCommandOutcome> send_obs_command(const std::string&) override {
      return kq::Unavailable{"no"};
    }
    kq::Maybe<kq::JsonValue> update_check() override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::JsonValue> update_install() override { return kq::Unavailable{"no"}; }
    kq::Maybe<bool> update_dismiss(const std::string&) override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::JsonValue> install_obs_plugin() override { return kq::Unavailable{"no"}; }
    kq::Maybe<kq::JsonValue> manual(const std::string&) override { return kq::Unavailable{"no"}; }
  };

  void SetUp() override {
    auto server = kq::HttpServer::listen("127.0.0.1", 0);
    ASSERT_TRUE(server.ok()) << server.error_text();
    server_ = *server;
    port_ = server_->port();
    backend_ = std::make_shared<NullBackend>();
    // The quit callback does nothing. The loop gets the bound port, which its Host and Origin
    // check must compare against.
    auto quit = std::make_shared<const std::function<void()>>([] {});
    loop_ = std::thread(kq::http_server_loop, server_, port_, quit, backend_);
  }
  // The server is stopped before the join so the loop thread serving it has a way to end.
  // Otherwise the join would wait.
  void TearDown() override {
    if (server_) server_->stop();
    if (loop_.joinable()) loop_.join();
  }

  std::shared_ptr<kq::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<NullBackend> backend_;
  std::thread loop_;
};

TEST_F(WebHttpLoop, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  // Every request carries the real bound port in Host, because the guard refuses any other port.
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string bytes = "GET /api/version HTTP/1.1\r\n" + host + "\r\n" +
                      "GET /nope HTTP/1.1\r\n" + host + "\r\n" +
                      "GET /api/version?q HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  std::string all = talk(port_, bytes);
  auto first = all.find("200 OK");
  auto second = all.find("404 Not Found");
  // rfind finds the third answer's "200 OK", separate from the first one. The ordering checks then
  // show first, second and third were answered in the order sent. Only the last request asks to
  // close, so all three share one connection.
  auto third = all.rfind("200 OK");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(WebHttpLoop, ForeignPagesAreRefusedAndTheirBodyIsNeverUsed) {
  std::string body = "{\"fps\":30}";
  // Host is correct but Origin names port 1, so the guard refuses the request before the settings
  // route runs.
  std::string refused = talk(
      port_, "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nOrigin: http://127.0.0.1:1\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden"), std::string::npos);
  EXPECT_NE(refused.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(body_of(refused), "{\"error\":\"forbidden\"}");
  // Zero calls proves the refused JSON body was never passed to apply_settings.
  EXPECT_EQ(backend_->settings_calls.load(), 0);

  // Neither Host nor Origin: an HTTP/1.0 request passes.
  std::string plain = talk(port_, "GET /api/version HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(plain), "{\"app\":\"kqstreamer\",\"name\":\"KQ Streamer\",\"version\":\"0.1.23\"}");
}

TEST_F(WebHttpLoop, MalformedAndOversizedHeadersCloseTheConnectionWithoutKillingTheServer) {
  // Each bad request only closes its own connection. The request line is not HTTP, the header is
  // 64 KiB, and the Content-Length is too large to accept.
  talk(port_, "THIS IS NOT HTTP\r\n\r\n");
  talk(port_, "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  talk(port_, "POST /api/settings HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc");
  // A plain request afterwards still gets the version answer, so the loop kept running. The
  // settings count stays zero, so the oversized POST never reached the backend.
  std::string still = talk(port_, "GET /api/version HTTP/1.0\r\n\r\n");
  EXPECT_NE(still.find("kqstreamer"), std::string::npos);
  EXPECT_EQ(backend_->settings_calls.load(), 0);
}

}  // namespace
