/*
 * Table tests for IpAddress and SocketAddress parsing and their canonical text. Each case says
 * whether parse must succeed and, if it does, what to_string must print; SCOPED_TRACE labels any
 * failure with the input text.
 */
#include <gtest/gtest.h>

#include "kq/net/socket.h"

namespace kq {
namespace {

struct IpCase {
  const char* text;
  bool valid;
  // Invalid cases leave this field as an empty string; it is read only when the case is valid.
  const char* canonical;  // to_string of the parsed address (when valid)
};

TEST(SocketAddressTest, IpAddressParseAndText) {
  // An IPv4 address must be exactly four decimal parts from 0 to 255, with no leading zeros, signs
  // or spaces. IPv6 text comes out in lower case, and the first longest run of two or more zero
  // groups is replaced with ::, so a single zero group stays written out. An IPv4-mapped address
  // keeps its dotted tail.
  const IpCase cases[] = {
      {"192.168.1.20", true, "192.168.1.20"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"192.168.1.300", false, ""},
      {"192.168.01.1", false, ""},  // leading zero
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1.2.3.", false, ""},
      {".1.2.3", false, ""},
      {"1.2.3.4 ", false, ""},
      {" 1.2.3.4", false, ""},
      {"", false, ""},
      {"localhost", false, ""},
      {"+1.2.3.4", false, ""},
      {"::1", true, "::1"},
      {"::", true, "::"},
      {"fe80::1", true, "fe80::1"},
      {"FE80:0:0:0:0:0:0:1", true, "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8::1:0", true, "2001:db8::1:0"},
      {"1:0:1:0:1:0:1:0", true, "1:0:1:0:1:0:1:0"},  // single zero groups stay
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"::ffff:192.168.1.2", true, "::ffff:192.168.1.2"},
      {"1:2:3:4:5:6:7", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1::2::3", false, ""},
      {":::", false, ""},
      {"1:", false, ""},
      {":1", false, ""},
      {"12345::", false, ""},
      {"g::1", false, ""},
      {"1:2:3:4:5:6:7::8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::parse(c.text);
    // ASSERT ends the test at the first mismatch, so ip is never dereferenced when it is empty.
    ASSERT_EQ(ip.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(ip->to_string(), c.canonical);
    }
  }
}

TEST(SocketAddressTest, IpBytesAndFamily) {
  auto ip = IpAddress::parse("10.1.2.3");
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->is_v4());
  EXPECT_EQ(ip->bytes()[0], 10);
  EXPECT_EQ(ip->bytes()[3], 3);
  // v4 builds the same address from its four bytes, in order.
  EXPECT_EQ(*ip, IpAddress::v4(10, 1, 2, 3));
  EXPECT_TRUE(IpAddress::any_v4().is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_FALSE(IpAddress::parse("::1")->is_unspecified());
  auto v6 = IpAddress::parse("fe80::1");
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->bytes()[0], 0xFE);
  EXPECT_EQ(v6->bytes()[1], 0x80);
  EXPECT_EQ(v6->bytes()[15], 1);
  // The same bytes in the two families are different addresses.
  EXPECT_NE(*IpAddress::parse("0.0.0.1"), *IpAddress::parse("::1"));
}

TEST(SocketAddressTest, SocketAddressParse) {
  struct Case {
    const char* text;
    bool valid;
    const char* canonical;
  };
  // The port is decimal, from 0 to 65535, and follows a colon. An IPv6 host must be in brackets,
  // brackets are only for IPv6, and host names are refused.
  const Case cases[] = {
      {"127.0.0.1:47921", true, "127.0.0.1:47921"},
      {"192.168.1.50:0", true, "192.168.1.50:0"},
      {"1.2.3.4:65535", true, "1.2.3.4:65535"},
      {"[::1]:80", true, "[::1]:80"},
      {"[fe80::1]:47921", true, "[fe80::1]:47921"},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:", false, ""},
      {"1.2.3.4", false, ""},
      {":47921", false, ""},
      {"::1:80", false, ""},  // IPv6 needs brackets
      {"[1.2.3.4]:80", false, ""},
      {"[::1]80", false, ""},
      {"[::1]:", false, ""},
      {"192.168.1.300:47921", false, ""},
      {"pc-salon:47921", false, ""},
      {"1.2.3.4:-1", false, ""},
      {"1.2.3.4:0x10", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = SocketAddress::parse(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(address->to_string(), c.canonical);
    }
  }
}

}  // namespace
}  // namespace kq
