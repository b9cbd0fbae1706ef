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

TEST(NetControlGuards, GuessesSpreadOverManyAddressesBlockEveryone) {
  PairingThrottle throttle;
  const Clock::time_point t0{};
  auto address = [](int i) { return "10.0.0." + std::to_string(i); };
  // One failure each from 19 addresses, the first ones older than the minute by the end.
  for (int i = 0; i < 19; ++i) {
    bool everyone = true;
    EXPECT_FALSE(throttle.record_failure(address(i), t0 + i * 1s, &everyone));
    EXPECT_FALSE(everyone) << i;
  }
  EXPECT_FALSE(throttle.blocked("10.9.9.9", t0 + 18s));
  // The 20th within the minute blocks every address, fresh ones too; only it reports the start.
  bool everyone = false;
  EXPECT_FALSE(throttle.record_failure(address(19), t0 + 19s, &everyone));
  EXPECT_TRUE(everyone);
  EXPECT_TRUE(throttle.everyone_blocked(t0 + 19s));
  EXPECT_TRUE(throttle.blocked("10.9.9.9", t0 + 19s));
  EXPECT_FALSE(throttle.address_blocked("10.9.9.9", t0 + 19s));
  for (int i = 0; i < 40; ++i) {
    throttle.record_failure(address(100 + i), t0 + 20s, &everyone);
    EXPECT_FALSE(everyone) << "a block in force is not started again";
  }
  EXPECT_TRUE(throttle.blocked("10.9.9.9", t0 + 79s));
  EXPECT_FALSE(throttle.blocked("10.9.9.9", t0 + 80s)) << "60 s after the last failure that renewed it";
  // Failures more than a minute apart never add up.
  PairingThrottle slow;
  for (int i = 0; i < 100; ++i) slow.record_failure(address(i), t0 + i * 4s);
  EXPECT_FALSE(slow.everyone_blocked(t0 + 400s));
}

TEST(NetControlGuards, FurtherBlocksDoubleUpToTheLongestAndResetOnSuccessOrNewPin) {
  PairingThrottle throttle;
  const std::string a = "192.168.1.20";
  Clock::time_point t{};
  // Ten wrong proofs in a burst, then the time to the end of the block that starts.
  auto burst = [&] {
    for (int i = 0; i < 10; ++i) throttle.record_failure(a, t);
    EXPECT_TRUE(throttle.blocked(a, t));
    return throttle.address_blocked_for(a, t);
  };
  const std::pair<int, Clock::duration> expected[] = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {5, 960s}, {6, 1920s}, {7, 3840s}, {8, 7680s},
      {9, 15360s}, {10, 8h}, {11, 8h}, {40, 8h},
  };
  int made = 0;
  for (const auto& [block, length] : expected) {
    Clock::duration got{};
    while (made < block) {
      got = burst();
      t += got;  // wait the block out
      EXPECT_FALSE(throttle.blocked(a, t));
      ++made;
    }
    EXPECT_EQ(got, length) << "block " << block;
  }
  // A successful pairing from the address: first blocks again.
  throttle.record_success(a);
  EXPECT_EQ(burst(), 60s);
  t += 60s;
  EXPECT_EQ(burst(), 120s);
  // A new PIN lifts the block in force at once, and the growth with it.
  EXPECT_TRUE(throttle.forget_all(t));
  EXPECT_FALSE(throttle.blocked(a, t));
  EXPECT_FALSE(throttle.forget_all(t)) << "nothing left to lift";
  EXPECT_EQ(burst(), 60s);
}

TEST(NetControlGuards, BlocksOfEveryoneGrowAndANewPinLiftsThem) {
  PairingThrottle throttle;
  Clock::time_point t{};
  auto address = [](int i) { return "10.0.0." + std::to_string(i); };
  auto burst = [&](int first) {
    bool everyone = false;
    for (int i = 0; i < 20; ++i) throttle.record_failure(address(first + i), t, &everyone);
    EXPECT_TRUE(everyone) << "each block reports its start once";
    return throttle.everyone_blocked_for(t);
  };
  EXPECT_EQ(burst(0), 60s);
  EXPECT_EQ(throttle.blocked_addresses(t), 0u);
  t += 60s;
  EXPECT_EQ(burst(20), 120s);
  t += 120s;
  EXPECT_EQ(burst(40), 240s);
  JsonValue shown = pairing_block_json(throttle, t + 100ms);
  EXPECT_EQ(to_json_compact(shown), R"({"blocked":true,"blocked_s":240,"blocked_addresses":0})");
  // A successful pairing (after the block) forgets the growth of everyone's blocks too.
  t += 240s;
  throttle.record_success(address(99));
  EXPECT_EQ(burst(60), 60s);
  // The user's new PIN: lifted for everyone at once.
  EXPECT_TRUE(throttle.forget_all(t));
  EXPECT_FALSE(throttle.everyone_blocked(t));
  EXPECT_EQ(to_json_compact(pairing_block_json(throttle, t)),
            R"({"blocked":false,"blocked_s":0,"blocked_addresses":0})");
  EXPECT_EQ(burst(80), 60s);
}

TEST(NetControlGuards, BlockLengthTexts) {
  const std::pair<Clock::duration, const char*> cases[] = {
      {60s, "60 s"}, {119s, "119 s"}, {120s, "2 min"}, {3840s, "64 min"},
      {7680s, "2 h 8 min"}, {15360s, "4 h 16 min"}, {8h, "8 h"},
  };
  for (const auto& [length, text] : cases) EXPECT_EQ(block_length_text(length), text);
}

TEST(NetControlGuards, FirstTimesPerKeyWithinItsCapacity) {
  FirstTimes seen(2);
  EXPECT_TRUE(seen.first("10.0.0.1"));
  EXPECT_FALSE(seen.first("10.0.0.1"));
  EXPECT_TRUE(seen.first("10.0.0.2"));
  EXPECT_FALSE(seen.first("10.0.0.3")) << "full: nothing is new any more";
  EXPECT_FALSE(seen.first("10.0.0.2"));
}

TEST(NetControlGuards, IdleConnectionsGiveWayWhenTheTableIsFull) {
  ConnectionLimiter limiter(4, 2, 10s);
  const Clock::time_point t0{};
  std::vector<std::string> closed;
  auto closer = [&](std::string name) { return [&closed, name] { closed.push_back(name); }; };
  std::vector<ConnectionLimiter::Slot> held;
  held.push_back(limiter.try_acquire("a", t0, closer("a1")));
  held.push_back(limiter.try_acquire("b", t0, closer("b1")));
  held.back().mark_settled();  // authenticated: never closed to make room
  held.push_back(limiter.try_acquire("c", t0 + 5s, closer("c1")));
  held.push_back(limiter.try_acquire("d", t0 + 6s, closer("d1")));
  EXPECT_FALSE(limiter.try_acquire("e", t0 + 9s)) << "nobody idle for 10 s yet";
  EXPECT_TRUE(closed.empty());

  struct Step {
    const char* address;
    Clock::duration at;
    bool admitted;
    std::vector<std::string> closed;  // all closes so far
  };
  const Step steps[] = {
      {"e", 11s, true, {"a1"}},                       // the oldest idle one; b is settled
      {"f", 12s, false, {"a1"}},                      // c and d are not idle for 10 s yet
      {"f", 16s, true, {"a1", "c1"}},
      {"e", 17s, true, {"a1", "c1", "d1"}},           // table full again: d, the only idle one
      {"e", 17s, false, {"a1", "c1", "d1"}},          // e's share is used and e's own are fresh
      {"e", 27s, true, {"a1", "c1", "d1", "e1"}},     // e's share full: its own oldest idle one
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n);
    ++n;
    ConnectionLimiter::Slot slot = limiter.try_acquire(step.address, t0 + step.at, closer(std::string(step.address) + "1"));
    EXPECT_EQ(static_cast<bool>(slot), step.admitted);
    EXPECT_EQ(closed, step.closed);
    if (slot) held.push_back(std::move(slot));
  }
  // Settled connections are never closed: with only settled ones the newcomer is refused.
  ConnectionLimiter settled(2, 2, 10s);
  std::vector<ConnectionLimiter::Slot> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(settled.try_acquire("x", t0, closer("x")));
    kept.back().mark_settled();
  }
  EXPECT_FALSE(settled.try_acquire("y", t0 + 1h));
  EXPECT_EQ(settled.open_connections(), 2u);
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
