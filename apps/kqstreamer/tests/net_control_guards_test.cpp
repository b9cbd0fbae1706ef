#include <gtest/gtest.h>

#include <map>
#include <set>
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

// A connection table whose connections are named by their address (one letter) and a number;
// `closed` lists those closed to make room.
struct NamedConnections {
  NamedConnections(std::size_t max_total, std::size_t max_per_address) : limiter(max_total, max_per_address) {}
  bool open(const std::string& name, Clock::duration at) {
    ConnectionLimiter::Slot slot =
        limiter.try_acquire(name.substr(0, 1), t0 + at, [this, name] { closed.push_back(name); },
                            [this, name] { return unread_input.count(name) != 0; });
    const bool admitted = static_cast<bool>(slot);
    if (slot) held.emplace(name, std::move(slot));
    return admitted;
  }
  // The connection's hello was answered: in its exchange until `until`.
  void hello(const std::string& name, Clock::duration until) {
    ASSERT_TRUE(held.at(name).begin_answer(t0)) << name;
    held.at(name).end_answer(t0 + until);
  }

  const Clock::time_point t0{};
  ConnectionLimiter limiter;
  std::vector<std::string> closed;
  std::set<std::string> unread_input;  // connections whose peer's bytes wait to be read
  std::map<std::string, ConnectionLimiter::Slot> held;
};

TEST(NetControlGuards, UnsettledConnectionsGiveWayToEveryNewcomer) {
  // A table of 6, 3 per address.
  NamedConnections table(6, 3);
  ConnectionLimiter& limiter = table.limiter;
  const Clock::time_point t0 = table.t0;
  std::vector<std::string>& closed = table.closed;
  std::map<std::string, ConnectionLimiter::Slot>& held = table.held;
  auto open = [&](const std::string& name, Clock::duration at) { return table.open(name, at); };
  // "b1" pairs (settled); the others only said hello. All are younger than the time a
  // connection is given to settle.
  for (const auto& [name, at] : {std::pair{"a1", 0s}, {"b1", 0s}, {"a2", 1s}, {"c1", 1s}, {"c2", 2s}, {"a3", 3s}}) {
    ASSERT_TRUE(open(name, at)) << name;
  }
  held.at("b1").mark_settled();
  ASSERT_TRUE(closed.empty());

  struct Step {
    const char* name;
    Clock::duration at;
    const char* closes;  // the connection closed to make room for it
  };
  const Step steps[] = {
      {"d1", 3s, "a1"},  // table full: a holds most unsettled (3), its oldest gives way
      {"a4", 3s, "a2"},  // a and c hold 2 each: the oldest of theirs, a2 opened before c1
      {"a5", 4s, "c1"},  // the same tie, and a's own connection is not preferred
      {"a6", 4s, "a3"},  // a's share (3) is full: its own oldest
      {"p1", 5s, "a4"},  // a real peer comes: the crowding address gives way
      {"c3", 6s, "a5"},
      {"d2", 6s, "c2"},  // c holds 2 now
      {"f1", 7s, "d1"},  // d holds 2 now; p1, alone from its address, stays
      {"g1", 8s, "a6"},  // everyone holds one: the oldest unsettled connection
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    closed.clear();
    EXPECT_TRUE(open(step.name, step.at));
    EXPECT_EQ(closed, std::vector<std::string>{step.closes});
  }
  EXPECT_EQ(limiter.open_connections(), 6u + 9u) << "closed connections stay until their threads end";
  for (const Step& step : steps) held.erase(step.closes);
  EXPECT_EQ(limiter.open_connections(), 6u);

  // Settled connections are never closed: a share, or a table, full of them refuses.
  ConnectionLimiter settled(3, 2);
  std::vector<ConnectionLimiter::Slot> kept;
  closed.clear();
  for (const std::string name : {"x1", "x2", "y1"}) {
    kept.push_back(settled.try_acquire(name.substr(0, 1), t0, [&closed, name] { closed.push_back(name); }));
    ASSERT_TRUE(kept.back());
  }
  kept[0].mark_settled();
  kept[1].mark_settled();
  EXPECT_FALSE(settled.try_acquire("x", t0 + 1h)) << "x's share holds only settled connections";
  EXPECT_TRUE(closed.empty()) << "y's connection is not x's share";
  kept[2].mark_settled();
  EXPECT_FALSE(settled.try_acquire("z", t0 + 1h));
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(settled.open_connections(), 3u);
}

TEST(NetControlGuards, ConnectionsAnsweringOrInAnExchangeGiveWayLast) {
  // A table of 6, 3 per address.
  NamedConnections table(6, 3);
  for (const auto& [name, at] : {std::pair{"a1", 0s}, {"a2", 0s}, {"b1", 1s}, {"c1", 1s}, {"d1", 2s}, {"e1", 2s}}) {
    ASSERT_TRUE(table.open(name, at)) << name;
  }
  table.hello("b1", 3s);
  ASSERT_TRUE(table.held.at("c1").begin_answer(table.t0 + 1s)) << "c1 reads a request and answers it";
  table.hello("d1", 10s);
  table.unread_input.insert("e1");  // e1's request is arriving

  struct Step {
    const char* name;
    Clock::duration at;
    const char* closes;
    Clock::duration exchange_until;  // its hello is answered: in an exchange until then (0: not)
  };
  const Step steps[] = {
      {"f1", 2s, "a1", 0s},   // a holds most, and neither of its connections is in an exchange
      {"g1", 2s, "a2", 5s},   // everyone holds one: the oldest outside an exchange
      {"h1", 2s, "f1", 5s},   // not e1, older, whose request is arriving
      {"i1", 3s, "b1", 5s},   // b1's exchange is over: the oldest outside one again
      {"j1", 4s, "d1", 0s},   // all but the answering c1 are in an exchange: the oldest
      {"k1", 4s, "j1", 10s},  // the newest, outside an exchange, before all those in one
      {"k2", 4s, "e1", 10s},
      {"l1", 5s, "k1", 0s},   // k holds two, in an exchange: before g1, h1 and i1, whose exchanges ended
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    table.closed.clear();
    EXPECT_TRUE(table.open(step.name, step.at));
    EXPECT_EQ(table.closed, std::vector<std::string>{step.closes});
    if (step.exchange_until > 0s) table.hello(step.name, step.exchange_until);
  }

  // An address's full share: its own connections; those answering a request last, the one
  // answering longest first.
  NamedConnections share(10, 3);
  for (const char* name : {"p1", "p2", "p3", "q1"}) ASSERT_TRUE(share.open(name, 0s)) << name;
  share.hello("p1", 10s);
  share.hello("q1", 10s);
  ASSERT_TRUE(share.open("p4", 1s));
  ASSERT_TRUE(share.held.at("p4").begin_answer(share.t0 + 1s));
  ASSERT_TRUE(share.held.at("p3").begin_answer(share.t0 + 2s));
  ASSERT_TRUE(share.open("p5", 2s));
  ASSERT_TRUE(share.held.at("p5").begin_answer(share.t0 + 2s));
  ASSERT_TRUE(share.open("p6", 3s));
  EXPECT_EQ(share.closed, (std::vector<std::string>{"p2", "p1", "p4"})) << "q1 is no part of p's share";
  // A connection closed to make room acts on no further request.
  EXPECT_FALSE(share.held.at("p4").begin_answer(share.t0 + 3s));
  EXPECT_FALSE(share.held.at("p1").begin_answer(share.t0 + 3s));
  EXPECT_TRUE(share.held.at("p6").begin_answer(share.t0 + 3s));
}

TEST(NetControlGuards, APeerSlowToSpeakOutlastsTheConnectionsOfBusyAddresses) {
  // A table of 6, 3 per address. b, c, d, e and f are busy: each has just opened (and lost) as
  // many connections as make an address busy.
  NamedConnections table(6, 3);
  for (const char* address : {"b", "c", "d", "e", "f"}) {
    for (std::size_t i = 0; i < ConnectionLimiter::kBusyOpens; ++i) {
      const std::string name = address + std::string("-") + std::to_string(i);
      ASSERT_TRUE(table.open(name, 0s));
      table.held.erase(name);
    }
  }
  // A connection sends its first bytes: in an exchange for 2 s from then.
  auto speaks = [&](const std::string& name, Clock::duration at) {
    table.held.at(name).set_in_exchange_until(table.t0 + at + 2s);
  };
  // The peers p and q connect, not yet speaking; b, c and d ping, and so does g, which is not
  // busy.
  for (const char* name : {"p1", "q1", "b1", "c1", "d1", "g1"}) {
    ASSERT_TRUE(table.open(name, 0s)) << name;
    if (name[0] != 'p' && name[0] != 'q') speaks(name, 0s);
  }
  ASSERT_TRUE(table.closed.empty());

  struct Step {
    const char* spoke_before;  // a connection whose first bytes came before this step, at 100 ms
    const char* name;
    Clock::duration at;
    bool pings;
    const char* closes;
  };
  const Step steps[] = {
      // Everyone holds one: the busy addresses' connections go before the peers, which have not
      // yet had the time to speak, oldest first.
      {nullptr, "e1", 10ms, true, "b1"},
      {nullptr, "f1", 20ms, false, "c1"},
      // A busy address's connection that says nothing has no first moments: it goes at once.
      {nullptr, "h1", 30ms, true, "f1"},
      // p, silent past its first second, goes before the busy addresses' exchanges; q, which
      // spoke at 100 ms, is in its exchange and stays.
      {"q1", "i1", 1100ms, true, "p1"},
      {nullptr, "j1", 1200ms, true, "d1"},
      {nullptr, "k1", 1300ms, true, "e1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.spoke_before != nullptr) speaks(step.spoke_before, 100ms);
    table.closed.clear();
    EXPECT_TRUE(table.open(step.name, step.at));
    EXPECT_EQ(table.closed, std::vector<std::string>{step.closes});
    if (step.pings) speaks(step.name, step.at);
  }
}

TEST(NetControlGuards, ConnectionLimits) {
  // Settled connections only: nothing gives way, so the limits refuse.
  ConnectionLimiter limiter(5, 2);
  std::vector<ConnectionLimiter::Slot> held;
  auto settled = [&](const char* address) {
    ConnectionLimiter::Slot slot = limiter.try_acquire(address);
    slot.mark_settled();
    return slot;
  };
  held.push_back(settled("a"));
  held.push_back(settled("a"));
  EXPECT_FALSE(limiter.try_acquire("a")) << "two per address";
  held.push_back(settled("b"));
  held.push_back(settled("b"));
  held.push_back(settled("c"));
  for (const auto& s : held) EXPECT_TRUE(s);
  EXPECT_FALSE(limiter.try_acquire("d")) << "five in total";
  EXPECT_EQ(limiter.open_connections(), 5u);
  held.erase(held.begin());  // one of "a" ends
  EXPECT_EQ(limiter.open_connections(), 4u);
  ConnectionLimiter::Slot again = limiter.try_acquire("a");
  EXPECT_TRUE(again) << "a may connect again once one of its connections ended";
  again.mark_settled();
  EXPECT_FALSE(limiter.try_acquire("d"));
  EXPECT_EQ(limiter.open_connections(), 5u);
}

}  // namespace
}  // namespace kq
