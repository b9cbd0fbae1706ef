// The media destination list and its shared holder.
#include "net/media_targets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Dereferences the parse result unchecked, so each text passed here must parse as an address with
// a port.
kq::SocketAddress addr(const char* text) { return *kq::SocketAddress::parse(text); }

std::vector<std::string> texts(const std::vector<kq::SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(MediaTargets, DestinationsFromTheirThreeSources) {
  struct Case {
    const char* name;
    std::vector<kq::SocketAddress> authenticated;
    const char* target_peer_ip;
    std::vector<std::string> paired;
    std::vector<std::string> expected;
    bool reads_paired;  // paired.json is read only when the other sources named nobody
  };
  const std::vector<Case> cases = {
      {"authenticated receiver also named as target is listed once",
       {addr("192.168.1.20:47922")}, "192.168.1.20", {"192.168.1.30"},
       {"192.168.1.20:47922"}, false},
      {"target with another port than the authenticated one is a second destination",
       {addr("192.168.1.20:50000")}, "192.168.1.20", {},
       {"192.168.1.20:50000", "192.168.1.20:47922"}, false},
      {"no receiver and no target: every paired device, once, in store order",
       {}, "", {"192.168.1.31", "192.168.1.30", "192.168.1.31"},
       {"192.168.1.31:47922", "192.168.1.30:47922"}, true},
      {"a target suppresses the paired devices", {}, "10.0.0.5", {"192.168.1.30"},
       {"10.0.0.5:47922"}, false},
      {"texts that are no address are skipped", {}, "fe80::1",
       {"pc-de-obs", "", "fe80::2", "10.0.0.9"}, {"10.0.0.9:47922"}, true},
      {"nothing at all", {}, "", {}, {}, true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    // The paired source is handed over as a callable, so this flag shows whether
    // compose_send_targets actually asked for it.
    auto paired = [&] {
      asked = true;
      return c.paired;
    };
    auto got = kq::compose_send_targets(c.authenticated, c.target_peer_ip, paired);
    EXPECT_EQ(texts(got), c.expected) << c.name;
    EXPECT_EQ(asked, c.reads_paired) << c.name;
  }
}

TEST(MediaTargets, ReadersAlwaysCopyAWholeList) {
  kq::MediaTargets targets;
  EXPECT_TRUE(targets.snapshot().empty());
  const std::vector<kq::SocketAddress> one{addr("10.0.0.1:1"), addr("10.0.0.2:2")};
  const std::vector<kq::SocketAddress> two{addr("10.0.0.3:3")};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Alternates between lists of different lengths, so a reader that saw a half-replaced list
    // would get a mix of both.
    for (int i = 0; i < 20000; ++i) targets.replace(i % 2 ? one : two);
    done = true;
  });
  int torn = 0;
  while (!done.load()) {
    auto copy = targets.snapshot();
    // Empty counts as whole, because snapshots can run before the writer's first replace.
    if (copy != one && copy != two && !copy.empty()) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
