#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "shell/instance_file.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kq_instance_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
};

TEST(ShellInstanceFile, WrittenCompactOnOneLine) {
  EXPECT_EQ(kq::instance_file_text(4242, 8870), "{\"pid\":4242,\"port\":8870,\"version\":\"0.1.23\"}");
  TempDir dir;
  auto nested = dir.path() / "a" / "b";
  kq::write_instance_file(nested, 7, 9001);
  std::ifstream in(nested / "instancia.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"pid\":7,\"port\":9001,\"version\":\"0.1.23\"}");
  // Written through a temporary name that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
  EXPECT_EQ(kq::instance_file_port(nested), 9001);
}

TEST(ShellInstanceFile, PortTable) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"{\"pid\":1,\"port\":8870,\"version\":\"0.1.23\"}", 8870},
      {"{\"port\":74406}", 8870},  // modulo 65536
      {"{\"port\":0}", 0},
      {"{\"port\":\"8870\"}", std::nullopt},
      {"{\"port\":-1}", std::nullopt},
      {"{\"port\":8870.5}", std::nullopt},
      {"{\"port\":8870.0}", std::nullopt},
      {"{\"port\":null}", std::nullopt},
      {"{}", std::nullopt},
      {"[8870]", std::nullopt},
      {"{\"port\":8870} trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    TempDir dir;
    dir.write("instancia.json", text);
    EXPECT_EQ(kq::instance_file_port(dir.path()), port) << text;
  }
  TempDir empty;
  EXPECT_EQ(kq::instance_file_port(empty.path()), std::nullopt);
}

TEST(ShellInstanceFile, RemovedOnlyWhenItNamesThisProcess) {
  TempDir dir;
  kq::write_instance_file(dir.path(), 100, 8870);
  kq::remove_instance_file(dir.path(), 101);
  EXPECT_TRUE(fs::exists(dir.path() / "instancia.json"));
  kq::remove_instance_file(dir.path(), 100);
  EXPECT_FALSE(fs::exists(dir.path() / "instancia.json"));

  dir.write("instancia.json", "{\"pid\":\"100\"}");
  kq::remove_instance_file(dir.path(), 100);
  EXPECT_TRUE(fs::exists(dir.path() / "instancia.json"));
  kq::remove_instance_file(dir.path() / "missing", 100);  // nothing there: nothing happens
}

// A one-connection server on a free loopback port that answers with `reply`, then either closes
// or keeps the connection open for `hold`.
class FakeInstance {
 public:
  FakeInstance(std::string reply, std::chrono::milliseconds hold)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      char buffer[1024];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos && !ec) {
        std::size_t n = socket.read_some(net::buffer(buffer), ec);
        request.append(buffer, n);
      }
      request_ = request;
      net::write(socket, net::buffer(reply), ec);
      std::this_thread::sleep_for(hold);
    });
  }
  ~FakeInstance() { thread_.join(); }
  std::uint16_t port() const { return port_; }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(ShellInstanceProbe, RecognisesThisProgramByItsVersionAnswer) {
  FakeInstance instance(
      "HTTP/1.1 200 OK\r\nContent-Length: 60\r\nConnection: close\r\n\r\n"
      "{\"app\":\"kqstreamer\",\"name\":\"KQ Streamer\",\"version\":\"0.1.23\"}",
      std::chrono::milliseconds(0));
  EXPECT_TRUE(kq::instance_answers(instance.port()));
  EXPECT_EQ(instance.request(), "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(ShellInstanceProbe, AnotherServerIsNoInstance) {
  FakeInstance other("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", std::chrono::milliseconds(0));
  EXPECT_FALSE(kq::instance_answers(other.port()));
}

TEST(ShellInstanceProbe, AnAnswerThatStallsAfterTheWordStillCounts) {
  // The connection stays open for 8 s: ending well before that is the probe's read time-out,
  // with room left for a busy machine.
  FakeInstance stalled("HTTP/1.1 200 OK\r\n\r\n{\"app\":\"kqstreamer\"", std::chrono::milliseconds(8000));
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(kq::instance_answers(stalled.port()));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(1400));  // waited for the read time-out
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(ShellInstanceProbe, AClosedPortIsNoInstance) {
  std::uint16_t port;
  {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  EXPECT_FALSE(kq::instance_answers(port));
}

}  // namespace
