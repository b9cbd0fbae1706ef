#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kq/net/private_netns_gtest.h"
#include "kq/net/socket.h"
#include "socket_test_util.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, which local_of reads back; a failed bind is reported
// with its error text.
UdpSocket bind_loopback() {
  auto s = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error_text());
  return std::move(*s);
}

SocketAddress local_of(const UdpSocket& s) {
  auto a = s.local_address();
  EXPECT_TRUE(a.ok());
  return *a;
}

// Reads one datagram into a buffer_size-byte buffer and returns its payload as text, or "<error>"
// when the receive fails, as on a time-out or an oversized datagram; the sender's address is
// written to from only when from is given.
std::string receive_text(UdpSocket& s, std::size_t buffer_size, SocketAddress* from = nullptr) {
  std::vector<std::uint8_t> buffer(buffer_size);
  auto got = s.receive_from(buffer);
  if (!got) return "<error>";
  if (from) *from = got->from;
  // Only got->size bytes are payload, so an empty datagram yields "" rather than buffer_size zero
  // bytes.
  return std::string(reinterpret_cast<const char*>(buffer.data()), got->size);
}

TEST(SocketUdpTest, DatagramCarriesPayloadAndSource) {
  UdpSocket a = bind_loopback();
  UdpSocket b = bind_loopback();
  ASSERT_TRUE(b.set_receive_timeout(2s).ok());
  ASSERT_TRUE(a.send_to("hola", local_of(b)).ok());
  SocketAddress from;
  EXPECT_EQ(receive_text(b, 64, &from), "hola");
  EXPECT_EQ(from, local_of(a));
  // An empty datagram is a datagram too.
  ASSERT_TRUE(a.send_to(std::string_view{}, local_of(b)).ok());
  EXPECT_EQ(receive_text(b, 64), "");
}

TEST(SocketUdpTest, DatagramLongerThanBufferIsDroppedNotTruncated) {
  UdpSocket a = bind_loopback();
  UdpSocket b = bind_loopback();
  ASSERT_TRUE(b.set_receive_timeout(2s).ok());
  const std::string big(100, 'x');
  const std::string exact(16, 'e');
  ASSERT_TRUE(a.send_to(big, local_of(b)).ok());
  ASSERT_TRUE(a.send_to(exact, local_of(b)).ok());
  ASSERT_TRUE(a.send_to("corto", local_of(b)).ok());
  // The 100-byte datagram makes this receive fail. The 16-byte one then fills the buffer exactly,
  // and "corto" (5 bytes) fits with room to spare, so a too-small buffer costs exactly one
  // datagram.
  std::vector<std::uint8_t> buffer(16);
  auto first = b.receive_from(buffer);
  EXPECT_FALSE(first.ok()) << "a 100-byte datagram in a 16-byte buffer must not be handed on";
  // The oversized datagram is gone; the next ones arrive whole, one filling the buffer exactly.
  EXPECT_EQ(receive_text(b, 16), exact);
  EXPECT_EQ(receive_text(b, 16), "corto");
}

TEST(SocketUdpTest, ReceiveTimeoutEndsTheWait) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::chrono::milliseconds at_least;
  };
  // A sub-millisecond time-out is rounded up, never taken as "no time-out".
  const Case cases[] = {{150ms, 100ms}, {1ns, 0ms}, {1500us, 0ms}};
  UdpSocket s = bind_loopback();
  // Nothing is ever sent, so every receive must fail. The 150 ms case must wait at least 100 ms,
  // and each case must return within 5 s, which a 1 ns or 1500 us time-out taken as "no time-out"
  // would break.
  for (const auto& c : cases) {
    ASSERT_TRUE(s.set_receive_timeout(c.timeout).ok());
    std::vector<std::uint8_t> buffer(16);
    auto start = std::chrono::steady_clock::now();
    auto got = s.receive_from(buffer);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(got.ok());
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, 5s);
  }
}

TEST(SocketUdpTest, ReuseAddressLetsTwoSocketsShareAPort) {
  auto first = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0}, {.reuse_address = true});
  ASSERT_TRUE(first.ok());
  SocketAddress where = local_of(*first);
  // This bind succeeds only because both sockets asked for reuse_address; the bind below, without
  // it, must be refused on the same address.
  auto second = UdpSocket::bind(where, {.reuse_address = true});
  EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error_text());
  auto exclusive = UdpSocket::bind(where);
  EXPECT_FALSE(exclusive.ok());
}

TEST(SocketUdpTest, ConnectedSocketReportsItsSourceAddress) {
  UdpSocket target = bind_loopback();
  auto s = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->connect(local_of(target)).ok());
  auto local = s->local_address();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->ip, IpAddress::loopback_v4());
  EXPECT_NE(local->port, 0);
}

TEST(SocketUdpTest, SocketsAreNotInherited) {
  UdpSocket s = bind_loopback();
  // handle_is_inheritable checks FD_CLOEXEC, or the handle's inherit flag on Windows.
  EXPECT_FALSE(test_util::handle_is_inheritable(s.native()));
}

// Multicast and broadcast, inside a namespace of this test's own.
TEST(SocketUdpNetnsTest, MulticastAndBroadcastReachEveryMember) {
  KQ_RUN_IN_PRIVATE_NETNS();
  const IpAddress group = *IpAddress::parse("239.255.77.89");
  auto first = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0}, {.reuse_address = true});
  ASSERT_TRUE(first.ok());
  const std::uint16_t port = local_of(*first).port;
  // The second socket shares the first one's port through reuse_address, so one send to the group
  // port must reach both.
  auto second = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), port}, {.reuse_address = true});
  ASSERT_TRUE(second.ok());
  for (UdpSocket* s : {&*first, &*second}) {
    ASSERT_TRUE(s->join_multicast_v4(group, IpAddress::any_v4()).ok());
    ASSERT_TRUE(s->set_receive_timeout(2s).ok());
  }
  auto sender = UdpSocket::bind(SocketAddress{IpAddress::any_v4(), 0});
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(sender->send_to("grupo", SocketAddress{group, port}).ok());
  EXPECT_EQ(receive_text(*first, 64), "grupo");
  EXPECT_EQ(receive_text(*second, 64), "grupo");

  const SocketAddress broadcast{IpAddress::v4(255, 255, 255, 255), port};
  // The first broadcast send must fail while SO_BROADCAST is off; after set_broadcast(true) both
  // sockets receive it.
  EXPECT_FALSE(sender->send_to("difusion", broadcast).ok()) << "broadcast needs SO_BROADCAST";
  ASSERT_TRUE(sender->set_broadcast(true).ok());
  ASSERT_TRUE(sender->send_to("difusion", broadcast).ok());
  EXPECT_EQ(receive_text(*first, 64), "difusion");
  EXPECT_EQ(receive_text(*second, 64), "difusion");
}

}  // namespace
}  // namespace kq
