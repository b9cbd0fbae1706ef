/*
 * Exercises TcpListener and TcpStream over the IPv4 loopback: connecting and accepting, whole
 * reads and writes, end of stream, receive and connect time-outs, accepting with a time limit,
 * port conflicts, and that no socket handle is inheritable. connected_pair gives most tests a
 * listener on a system-chosen port with one client connected and accepted, all kept in a Pair so
 * they live as long as the test does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kq/net/socket.h"
#include "socket_test_util.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The listener is kept so it stays open for the whole test; server_peer is the client address that
// accept reported.
struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
  SocketAddress server_peer;
};

// Uses EXPECT because gtest's ASSERT macros can only be used in functions that return void.
Pair connected_pair() {
  Pair p;
  // Port 0 lets the system pick a free port, which local_address then reads back.
  auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  EXPECT_TRUE(listener.ok());
  p.listener = std::move(*listener);
  auto where = p.listener.local_address();
  EXPECT_TRUE(where.ok());
  auto client = TcpStream::connect(*where, 2000ms);
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error_text());
  p.client = std::move(*client);
  // The connection already sits in the listen queue once connect returns, so accept can run
  // afterwards on the same thread.
  auto accepted = p.listener.accept();
  EXPECT_TRUE(accepted.ok());
  p.server = std::move(accepted->stream);
  p.server_peer = accepted->peer;
  return p;
}

TEST(SocketTcpTest, ConnectAcceptAndExchange) {
  Pair p = connected_pair();
  // Both sides must agree: the peer reported by accept, the server's peer and the client's local
  // address are all the same address.
  EXPECT_EQ(p.server_peer, *p.client.local_address());
  EXPECT_EQ(*p.server.peer_address(), *p.client.local_address());
  EXPECT_EQ(*p.client.peer_address(), *p.listener.local_address());
  ASSERT_TRUE(p.client.set_nodelay(true).ok());
  ASSERT_TRUE(p.client.write_all("hola servidor").ok());
  // 13 is the length of "hola servidor"; read_exact fills the whole buffer or fails.
  std::vector<std::uint8_t> buffer(13);
  ASSERT_TRUE(p.server.read_exact(buffer).ok());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hola servidor");
  ASSERT_TRUE(p.server.write_all("ok").ok());
  std::vector<std::uint8_t> two(2);
  ASSERT_TRUE(p.client.read_exact(two).ok());
  EXPECT_EQ(std::string(two.begin(), two.end()), "ok");
}

TEST(SocketTcpTest, LargeTransferArrivesWhole) {
  Pair p = connected_pair();
  std::vector<std::uint8_t> data(4 * 1024 * 1024);
  // A pattern that depends on position, so chunks that arrive out of order or twice show up in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // The writer gets its own thread because write_all of 4 MiB may block until the reader drains
  // the data.
  std::thread writer([&] { EXPECT_TRUE(p.client.write_all(data).ok()); });
  std::vector<std::uint8_t> got(data.size());
  ASSERT_TRUE(p.server.read_exact(got).ok());
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(SocketTcpTest, EndOfStreamReadsZeroAndReadExactFails) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.client.write_all("ab").ok());
  ASSERT_TRUE(p.client.shutdown_write().ok());
  std::vector<std::uint8_t> buffer(4);
  EXPECT_FALSE(p.server.read_exact(buffer).ok()) << "two bytes then end of stream";
  // Only two of the four bytes could arrive, so read_exact failed; a later read_some returns 0,
  // which marks end of stream.
  auto more = p.server.read_some(buffer);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, 0u);
}

TEST(SocketTcpTest, WaitingForInputLeavesTheBytesToBeRead) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.set_receive_timeout(150ms).ok());
  EXPECT_FALSE(p.server.has_unread_input());
  // wait_for_input obeys the receive time-out and fails when it runs out.
  EXPECT_FALSE(p.server.wait_for_input().ok()) << "nothing came within the receive time-out";
  ASSERT_TRUE(p.server.set_receive_timeout(10s).ok());
  std::thread writer([&] { EXPECT_TRUE(p.client.write_all("hola").ok()); });
  auto arrived = p.server.wait_for_input();
  writer.join();
  ASSERT_TRUE(arrived.ok()) << arrived.error_text();
  // true means bytes are waiting, and wait_for_input does not consume them, as has_unread_input
  // and the read below show.
  EXPECT_TRUE(*arrived);
  EXPECT_TRUE(p.server.has_unread_input());
  std::vector<std::uint8_t> buffer(4);
  ASSERT_TRUE(p.server.read_exact(buffer).ok());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "hola");
  EXPECT_FALSE(p.server.has_unread_input());
  ASSERT_TRUE(p.client.shutdown_write().ok());
  auto ended = p.server.wait_for_input();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(*ended) << "the peer closed its side";
}

TEST(SocketTcpTest, ReceiveTimeoutEndsARead) {
  Pair p = connected_pair();
  ASSERT_TRUE(p.server.set_receive_timeout(150ms).ok());
  std::vector<std::uint8_t> buffer(4);
  auto start = std::chrono::steady_clock::now();
  auto got = p.server.read_some(buffer);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.ok());
  // Requiring at least 100 ms for a 150 ms time-out leaves room for coarse timers.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 5s);
}

TEST(SocketTcpTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  Pair p = connected_pair();
  p.server.close();
  std::vector<std::uint8_t> chunk(64 * 1024, 0x55);
  // A default Status is ok, so the loop starts.
  Status last;
  // The first writes may still be taken by the system; a later one fails. Without protection
  // against SIGPIPE the process would end here.
  for (int i = 0; i < 200 && last.ok(); ++i) {
    last = p.client.write_all(chunk);
    if (last.ok()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(last.ok());
}

TEST(SocketTcpTest, ConnectToAClosedPortFails) {
  // The listener closes when its scope ends, leaving a port that was just in use and now refuses
  // connections.
  SocketAddress where;
  {
    auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(listener.ok());
    where = *listener->local_address();
  }
  auto start = std::chrono::steady_clock::now();
  auto client = TcpStream::connect(where, 3000ms);
  EXPECT_FALSE(client.ok());
  // A refused connection returns well before the 3 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  if (!client.ok()) {
    EXPECT_FALSE(client.error_text().empty());
  }
}

TEST(SocketTcpTest, ConnectGivesUpAfterItsTimeout) {
  // A listener that never accepts, with its queue full: further connection attempts get no
  // answer, so connect must give up by itself.
  auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0}, 1);
  ASSERT_TRUE(listener.ok());
  auto where = *listener->local_address();
  std::vector<TcpStream> held;
  bool timed_out = false;
  for (int i = 0; i < 64 && !timed_out; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto client = TcpStream::connect(where, 200ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (client.ok()) {
      held.push_back(std::move(*client));
    } else {
      timed_out = true;
      EXPECT_LT(elapsed, 3s);
    }
  }
  // If all 64 attempts succeed, the test is skipped rather than failed.
  if (!timed_out) GTEST_SKIP() << "this system accepts every connection attempt into its queue";
}

TEST(SocketTcpTest, AcceptForReturnsNothingWithoutAClient) {
  auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(listener.ok());
  auto start = std::chrono::steady_clock::now();
  auto none = listener->accept_for(100ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // accept_for waits out its time: 80 ms leaves room for timer slack on a 100 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);

  auto client = TcpStream::connect(*listener->local_address(), 2000ms);
  ASSERT_TRUE(client.ok());
  auto one = listener->accept_for(2000ms);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->peer, *client->local_address());
}

TEST(SocketTcpTest, SecondListenerOnABoundPortFails) {
  auto listener = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  ASSERT_TRUE(listener.ok());
  // Binding to the port the first listener already holds must fail.
  auto again = TcpListener::bind(*listener->local_address());
  EXPECT_FALSE(again.ok());
}

TEST(SocketTcpTest, NoSocketIsInherited) {
  Pair p = connected_pair();
  // handle_is_inheritable comes from socket_test_util; no socket may be handed on to child
  // processes.
  EXPECT_FALSE(test_util::handle_is_inheritable(p.listener.native()));
  EXPECT_FALSE(test_util::handle_is_inheritable(p.client.native()));
  EXPECT_FALSE(test_util::handle_is_inheritable(p.server.native()));
}

TEST(SocketTcpTest, SendTimeoutCanBeSet) {
  Pair p = connected_pair();
  EXPECT_TRUE(p.client.set_send_timeout(400ms).ok());
  // A zero receive time-out is accepted.
  EXPECT_TRUE(p.client.set_receive_timeout(0ms).ok());
}

}  // namespace
}  // namespace kq
