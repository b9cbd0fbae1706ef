#include <gtest/gtest.h>

#include <vector>

#include "net/control_guards.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Clock = PairingThrottle::Clock;

TEST(NetControlGuards, TokenForm) {
  const std::string good(48, 'a');
  EXPECT_TRUE(is_valid_token(good));
  EXPECT_TRUE(is_valid_token("0123456789abcdef0123456789abcdef0123456789abcdef"));
  const char* bad[] = {
      "",
      "0123456789abcdef0123456789abcdef0123456789abcde",    // 47
      "0123456789abcdef0123456789abcdef0123456789abcdef0",  // 49
      "0123456789ABCDEF0123456789abcdef0123456789abcdef",   // upper case
      "0123456789abcdeg0123456789abcdef0123456789abcdef",   // not hex
      "0123456789abcdef0123456789abcdef0123456789abcde ",   // space
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(is_valid_token(t));
  }
}

TEST(NetControlGuards, TenFailuresWithinAMinuteBlockForSixtySeconds) {
  PairingThrottle throttle;
  const Clock::time_point t0{};
  const std::string a = "192.168.1.20";
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(throttle.record_failure(a, t0 + i * 5s));
    EXPECT_FALSE(throttle.blocked(a, t0 + i * 5s));
  }
  EXPECT_TRUE(throttle.record_failure(a, t0 + 50s)) << "the tenth failure starts the block";
  EXPECT_TRUE(throttle.blocked(a, t0 + 50s));
  EXPECT_TRUE(throttle.blocked(a, t0 + 109s));
  EXPECT_FALSE(throttle.blocked(a, t0 + 110s));
  EXPECT_FALSE(throttle.blocked("192.168.1.21", t0 + 50s)) << "other addresses are not touched";
}

TEST(NetControlGuards, FailuresOlderThanTheWindowDoNotCount) {
  PairingThrottle throttle;
  const Clock::time_point t0{};
  const std::string a = "10.0.0.7";
  for (int i = 0; i < 9; ++i) throttle.record_failure(a, t0 + i * 1s);
  // The first failures leave the one-minute window before the tenth arrives.
  EXPECT_FALSE(throttle.record_failure(a, t0 + 61s));
  EXPECT_FALSE(throttle.blocked(a, t0 + 61s));
}

TEST(NetControlGuards, AddressMemoryIsBounded) {
  PairingThrottle throttle({.max_failures = 2, .max_addresses = 8});
  const Clock::time_point t0{};
  throttle.record_failure("victim", t0);
  throttle.record_failure("victim", t0);
  EXPECT_TRUE(throttle.blocked("victim", t0 + 1s));
  for (int i = 0; i < 100; ++i) throttle.record_failure("10.0.0." + std::to_string(i), t0 + 2s);
  // Flooding with other addresses cannot grow the table; the throttle keeps working for them.
  throttle.record_failure("10.0.0.99", t0 + 3s);
  EXPECT_TRUE(throttle.blocked("10.0.0.99", t0 + 3s));
}

TEST(NetControlGuards, ConnectionLimits) {
  ConnectionLimiter limiter(5, 2);
  std::vector<ConnectionLimiter::Slot> held;
  held.push_back(limiter.try_acquire("a"));
  held.push_back(limiter.try_acquire("a"));
  EXPECT_FALSE(limiter.try_acquire("a")) << "two per address";
  held.push_back(limiter.try_acquire("b"));
  held.push_back(limiter.try_acquire("b"));
  held.push_back(limiter.try_acquire("c"));
  for (const auto& s : held) EXPECT_TRUE(s);
  EXPECT_FALSE(limiter.try_acquire("d")) << "five in total";
  EXPECT_EQ(limiter.open_connections(), 5u);
  held.erase(held.begin());  // one of "a" ends
  EXPECT_EQ(limiter.open_connections(), 4u);
  ConnectionLimiter::Slot again = limiter.try_acquire("a");
  EXPECT_TRUE(again) << "a may connect again once one of its connections ended";
  EXPECT_FALSE(limiter.try_acquire("d"));
  EXPECT_EQ(limiter.open_connections(), 5u);
}

}  // namespace
}  // namespace kq
