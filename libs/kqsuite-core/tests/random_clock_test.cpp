#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>

#include "kq/core/random.h"
#include "kq/core/wallclock.h"

namespace kq {
namespace {

TEST(FillRandom, FillsEveryByteWithFreshValues) {
  std::array<std::uint8_t, 4096> a{}, b{};
  ASSERT_TRUE(fill_random(a.data(), a.size()).ok());
  ASSERT_TRUE(fill_random(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  // Every byte value turns up in 4096 random bytes (the chance that one is missing is about
  // 256 * e^-16); a generator that fills only part of the buffer fails this.
  std::array<int, 256> seen{};
  for (std::uint8_t byte : a) ++seen[byte];
  int missing = 0;
  for (int count : seen) missing += count == 0;
  EXPECT_LE(missing, 2);
  EXPECT_TRUE(fill_random(nullptr, 0).ok());
}

TEST(UnixTime, MatchesTheSystemClockWithFraction) {
  const double now = unix_time_now();
  const double reference =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(now, reference, 2.0);
  EXPECT_GT(now, 1.7e9);
  EXPECT_DOUBLE_EQ(unix_seconds(10, 500000000), 10.5);
  EXPECT_DOUBLE_EQ(unix_seconds(-5, 0), 0.0);
}

TEST(LocalTime, FieldsAreInRange) {
  LocalTime t = local_time_now();
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 60);
}

}  // namespace
}  // namespace kq
