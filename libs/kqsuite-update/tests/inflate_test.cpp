#include "kq/update/inflate.h"

#include <gtest/gtest.h>

#include "deflate_writer.h"
#include "oracle_support.h"

namespace kq::update {
namespace {

using testing::unhex;

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
const std::string kPrefix = "Error -3 while decompressing data: ";

std::string inflate_text(std::string_view data, std::uint64_t limit = kNoLimit) {
  Result<std::string> out = inflate(data, 0, limit);
  return out ? "ok:" + testing::tohex(*out) : out.error_text();
}

TEST(Inflate, SmallStreamsAndTheirErrors) {
  struct Case {
    std::string input;
    std::string result;
  } cases[] = {
      {"", kPrefix + "datos incompletos"},
      {unhex("0300"), "ok:"},
      {unhex("010500faff") + "hello", "ok:" + testing::tohex("hello")},
      {unhex("0105000000") + "hello", kPrefix + "invalid stored block lengths"},
      {unhex("010500faff") + "hell", kPrefix + "datos incompletos"},
      {unhex("0105"), kPrefix + "datos incompletos"},
      {unhex("07"), kPrefix + "invalid block type"},
      {unhex("06"), kPrefix + "invalid block type"},
      {unhex("02"), kPrefix + "datos incompletos"},  // fixed block cut before its first code
      // Stored, not final, then a final fixed empty block; trailing bytes are ignored.
      {unhex("000100feff41") + unhex("0300") + "trailing", "ok:41"},
  };
  for (const Case& c : cases) EXPECT_EQ(inflate_text(c.input), c.result) << testing::tohex(c.input);
}

TEST(Inflate, MatchesAndDistances) {
  testing::FixedDeflateWriter one_match;
  one_match.fixed_block(true);
  one_match.literal('x');
  one_match.match_258_at_1();
  one_match.end_of_block();
  EXPECT_EQ(inflate_text(one_match.finish()), "ok:" + testing::tohex(std::string(259, 'x')));

  testing::FixedDeflateWriter too_far;
  too_far.fixed_block(true);
  too_far.match_258_at_1();
  too_far.end_of_block();
  EXPECT_EQ(inflate_text(too_far.finish()), kPrefix + "invalid distance too far back");

  // Length symbols 286 and 287, distance symbols 30 and 31 are invalid.
  for (int symbol : {286, 287}) {
    testing::FixedDeflateWriter w;
    w.fixed_block(true);
    w.literal('a');
    w.length_symbol(symbol);
    w.distance_symbol(0);
    w.end_of_block();
    EXPECT_EQ(inflate_text(w.finish()), kPrefix + "invalid code") << symbol;
  }
  for (int symbol : {30, 31}) {
    testing::FixedDeflateWriter w;
    w.fixed_block(true);
    w.literal('a');
    w.length_symbol(257);
    w.distance_symbol(symbol);
    // The fixed distance code has only 30 symbols: the walk reads on to 15 bits, then fails.
    w.bits(0, 16);
    EXPECT_EQ(inflate_text(w.finish()), kPrefix + "invalid code") << symbol;
  }

  // A back-reference reaches into an earlier block: distances count the whole output.
  testing::FixedDeflateWriter blocks;
  blocks.fixed_block(false);
  blocks.literal('a');
  blocks.literal('b');
  blocks.end_of_block();
  blocks.fixed_block(true);
  blocks.length_symbol(258);  // length 4
  blocks.distance_symbol(1);  // distance 2
  blocks.end_of_block();
  EXPECT_EQ(inflate_text(blocks.finish()), "ok:" + testing::tohex("ababab"));
}

TEST(Inflate, DynamicBlockErrors) {
  // HLIT 257, HDIST 1, HCLEN 4; code-length codes of length 1 for 0 (code 0) and 16 (code 1);
  // then the repeat code 16 as the very first length: nothing to repeat.
  testing::FixedDeflateWriter w;
  w.bits(1, 1);     // final
  w.bits(2, 2);     // dynamic
  w.bits(0, 5);     // HLIT 257
  w.bits(0, 5);     // HDIST 1
  w.bits(0, 4);     // HCLEN 4: symbols 16, 17, 18, 0
  w.bits(1, 3);     // 16: length 1
  w.bits(0, 3);     // 17: unused
  w.bits(0, 3);     // 18: unused
  w.bits(1, 3);     // 0: length 1
  w.bits(1, 1);     // symbol 16 first
  w.bits(0, 2);
  EXPECT_EQ(inflate_text(w.finish()), kPrefix + "invalid code");

  // Code 18 repeating zeros past HLIT + HDIST.
  testing::FixedDeflateWriter past;
  past.bits(1, 1);
  past.bits(2, 2);
  past.bits(0, 5);
  past.bits(0, 5);
  past.bits(0, 4);
  past.bits(0, 3);  // 16 unused
  past.bits(0, 3);  // 17 unused
  past.bits(1, 3);  // 18: length 1, code 1
  past.bits(1, 3);  // 0: length 1, code 0
  past.bits(1, 1);  // 18 -> 138 zeros
  past.bits(127, 7);
  past.bits(1, 1);  // 18 -> 138 zeros (276 > 258)
  past.bits(127, 7);
  EXPECT_EQ(inflate_text(past.finish()), kPrefix + "invalid code");
}

TEST(Inflate, NeverProducesMoreThanTheLimit) {
  testing::FixedDeflateWriter w;
  w.fixed_block(true);
  w.literal(0);
  for (int i = 0; i < 4000; ++i) w.match_258_at_1();  // about 1 MiB from 6.5 KB
  w.end_of_block();
  const std::string stream = w.finish();
  const std::uint64_t full = 1 + 4000 * 258;
  Result<std::string> all = inflate(stream, full, full);
  ASSERT_TRUE(all.ok()) << all.error_text();
  EXPECT_EQ(all->size(), full);
  for (std::uint64_t limit : {full - 1, std::uint64_t{1}, std::uint64_t{0}, std::uint64_t{300}}) {
    EXPECT_EQ(inflate_text(stream, limit), kPrefix + "salida mayor que el tamaño declarado") << limit;
  }
  EXPECT_EQ(inflate_text(unhex("010500faff") + "hello", 4),
            kPrefix + "salida mayor que el tamaño declarado");
  EXPECT_EQ(inflate_text(unhex("010500faff") + "hello", 5), "ok:" + testing::tohex("hello"));
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(crc32(std::string(1, '\0')), 0xD202EF8Du);
}

// Streams made by zlib at every level and with every strategy decode to the original bytes.
void expect_zlib_cases(const std::vector<std::vector<std::string>>& rows, const std::string& note) {
  for (const auto& row : rows) {
    const std::string original = unhex(row[2]);
    const std::string stream = unhex(row[3]);
    Result<std::string> out = inflate(stream, original.size(), original.size());
    ASSERT_TRUE(out.ok()) << note << " level " << row[0] << " strategy " << row[1] << ": "
                          << out.error_text();
    EXPECT_TRUE(*out == original) << note << " level " << row[0] << " strategy " << row[1];
    // Bytes after the final block are ignored.
    Result<std::string> padded = inflate(stream + "garbage", 0, kNoLimit);
    ASSERT_TRUE(padded.ok());
    EXPECT_TRUE(*padded == original);
    // Cut short, it never succeeds.
    if (!stream.empty()) {
      Result<std::string> cut = inflate(stream.substr(0, stream.size() - 1), 0, kNoLimit);
      EXPECT_FALSE(cut.ok() && *cut == original) << note;
    }
  }
}

TEST(Inflate, DecodesCommittedZlibStreams) {
  std::vector<std::vector<std::string>> rows;
  for (const testing::OracleCase& c : testing::kDeflateCases) {
    rows.push_back({c.field[0], c.field[1], c.field[2], c.field[3]});
  }
  expect_zlib_cases(rows, "committed");
}

TEST(Inflate, DecodesFreshZlibStreams) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  KQ_ORACLE_OR_SKIP("deflate 150 " + std::to_string(seed), rows);
  ASSERT_EQ(rows.size(), 150u);
  expect_zlib_cases(rows, "seed " + std::to_string(seed));
}

}  // namespace
}  // namespace kq::update
