// The probe of a running instance: one HTTP/1.0 GET of /api/version on 127.0.0.1.
#include <utility>

#include <boost/asio.hpp>

#include <chrono>
#include <string>

#include "shell/instance_file.h"

namespace kq {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Runs the I/O context until the operation sets `done` or the time-out passes; true when done.
bool run_until(net::io_context& io, bool& done, std::chrono::milliseconds timeout) {
  io.restart();
  io.run_for(timeout);
  return done;
}

}  // namespace

bool instance_answers(std::uint16_t port) {
  net::io_context io;
  tcp::socket socket(io);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);

  boost::system::error_code result;
  bool done = false;
  socket.async_connect(endpoint, [&](const boost::system::error_code& ec) {
    result = ec;
    done = true;
  });
  if (!run_until(io, done, std::chrono::milliseconds(1200)) || result) return false;

  const std::string request = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  boost::system::error_code ec;
  net::write(socket, net::buffer(request), ec);
  if (ec) return false;

  std::string received;
  char chunk[4096];
  for (;;) {
    done = false;
    std::size_t got = 0;
    socket.async_read_some(net::buffer(chunk), [&](const boost::system::error_code& read_ec, std::size_t n) {
      result = read_ec;
      got = n;
      done = true;
    });
    if (!run_until(io, done, std::chrono::milliseconds(1500))) break;  // read time-out
    received.append(chunk, got);
    if (result || received.size() > 1024 * 1024) break;  // closed, failed, or far too much
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  return received.find("kqstreamer") != std::string::npos;
}

}  // namespace kq
