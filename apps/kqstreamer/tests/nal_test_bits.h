// Bit strings written as the H.264 and HEVC syntax lays them out (fixed-width and Exp-Golomb
// fields), closed into NAL units with their start code, header and emulation prevention.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kq::testing_support {

class NalBits {
 public:
  NalBits& u(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1u);
    return *this;
  }
  NalBits& ue(std::uint32_t v) {
    int len = 0;
    while (((v + 1) >> (len + 1)) != 0) ++len;
    u(len, 0);
    return u(len + 1, v + 1);
  }
  NalBits& se(std::int32_t v) { return ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // The unit: the bits end in rbsp_trailing_bits (an HEVC slice's byte_alignment is the same),
  // then `tail` follows as it is.
  std::vector<std::uint8_t> nal(const std::vector<std::uint8_t>& header,
                                const std::vector<std::uint8_t>& tail = {}) const {
    std::vector<bool> b = bits_;
    b.push_back(true);
    while (b.size() % 8 != 0) b.push_back(false);
    std::vector<std::uint8_t> payload;
    for (size_t i = 0; i < b.size(); i += 8) {
      std::uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>(byte << 1 | b[i + k]);
      payload.push_back(byte);
    }
    payload.insert(payload.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> out{0, 0, 0, 1};
    out.insert(out.end(), header.begin(), header.end());
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }
  std::vector<std::uint8_t> nal(std::uint8_t header) const { return nal(std::vector<std::uint8_t>{header}); }

 private:
  std::vector<bool> bits_;
};

// Hands a repeat maker random units: random bytes (zeros and small values often, so start
// codes and emulation prevention appear), every other one opened by a start code and a NAL
// header that `header` writes. Whatever it makes of them, it must not crash.
template <class Maker, class Header>
void feed_random_units(Maker& maker, unsigned seed, int rounds, std::size_t most_bytes, Header header) {
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::uint8_t> unit(random() % most_bytes);
    for (auto& b : unit) b = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 4 : random());
    if (unit.size() > 4 && round % 2 == 0) {
      unit[0] = unit[1] = 0;
      unit[2] = 1;
      header(unit, random);
    }
    (void)maker.take(unit);
    (void)maker.repeat();
  }
}

// After a good IDR access unit, a garbled slice refuses repeats until an IDR reads well again.
template <class Maker>
void expect_refused_until_idr(Maker& maker, const std::vector<std::uint8_t>& good,
                              std::vector<std::uint8_t> garbled) {
  std::vector<std::uint8_t> unit = good;
  ASSERT_TRUE(maker.take(unit));
  ASSERT_TRUE(maker.ready()) << maker.why_not();
  EXPECT_FALSE(maker.take(garbled));
  EXPECT_FALSE(maker.ready());
  EXPECT_FALSE(maker.repeat());
  unit = good;
  ASSERT_TRUE(maker.take(unit));
  EXPECT_TRUE(maker.ready());
}

}  // namespace kq::testing_support
