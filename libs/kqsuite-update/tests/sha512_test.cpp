/*
 * Tests SHA-512 against fixed examples and against Python hashlib values, both committed and
 * freshly generated by the oracle. Digests are compared as lowercase hex.
 */
#include "kq/update/sha512.h"

#include <gtest/gtest.h>

#include "oracle_support.h"

namespace kq::update {
namespace {

using testing::tohex_array;
using testing::unhex;

// The 112-byte input needs 17 more bytes of padding and length, 129 in all, so it spans two
// 128-byte blocks.
TEST(Sha512, FipsExamples) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  // Only the input size is streamed on failure, since one input is a million bytes.
  for (const Case& c : cases) EXPECT_EQ(tohex_array(sha512(c.input)), c.digest) << c.input.size();
}

// Lengths around the padding boundaries (111/112 bytes: one or two final blocks) included.
TEST(Sha512, MatchesHashlibOnCommittedInputs) {
  // A field[0] of "-" unhexes to the empty input.
  for (const testing::OracleCase& c : testing::kSha512Cases) {
    const std::string input = unhex(c.field[0]);
    EXPECT_EQ(tohex_array(sha512(input)), c.field[1]) << "length " << input.size();
  }
}

TEST(Sha512, MatchesHashlibOnRandomInputs) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  // On Windows this skips; elsewhere it requests 300 random inputs.
  KQ_ORACLE_OR_SKIP("sha512 300 " + std::to_string(seed), rows);
  ASSERT_EQ(rows.size(), 300u);
  for (const auto& row : rows) {
    EXPECT_EQ(tohex_array(sha512(unhex(row[0]))), row[1]) << "seed " << seed;
  }
}

}  // namespace
}  // namespace kq::update
