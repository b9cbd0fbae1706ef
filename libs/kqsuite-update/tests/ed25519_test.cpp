/*
 * Tests Ed25519 signature verification: each known-good key, message and signature must verify,
 * and must then fail after single-bit flips of the message, signature or key. The triples come
 * from RFC 8032 vectors, from committed and fresh oracle cases, and, outside Windows, from the
 * openssl command-line tool. Other tests cover wrong signature lengths, out-of-range S, invalid
 * point encodings, agreement of concurrent first calls, and the point helpers in ed25519_detail.
 */
#include "kq/update/ed25519.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kq/update/sha512.h"
#include "oracle_support.h"

namespace kq::update {
namespace {

using testing::unhex;

// Starts from a zeroed 32-byte key, so hex shorter than 64 digits leaves the remaining bytes zero.
Ed25519PublicKey key_of(std::string_view hex) {
  Ed25519PublicKey key{};
  std::string bytes = unhex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// message holds raw bytes; key and signature are hex text.
struct Vector {
  const char* key;
  std::string message;
  const char* signature;
};

// The fourth message is the raw 64-byte SHA-512 digest of "abc", so these vectors also depend on
// sha512 being correct.
std::vector<Vector> rfc_vectors() {
  Sha512Digest abc = sha512("abc");
  return {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       std::string(reinterpret_cast<const char*>(abc.data()), abc.size()),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

// A valid signature verifies, and flipping any one of a spread of bits of the message, of R,
// of S or of the key makes it fail.
void expect_valid_and_fragile(const std::string& key_hex, const std::string& message,
                              const std::string& signature_hex) {
  // An ASSERT in a void helper returns only from the helper, so the calling loop goes on to the
  // next triple.
  const Ed25519PublicKey key = key_of(key_hex);
  const std::string signature = unhex(signature_hex);
  ASSERT_TRUE(ed25519_verify(key, message, signature)) << key_hex;
  // A step of 7 is coprime to 8, so the flipped positions cycle through every bit position within
  // a byte. An empty message skips this loop.
  for (std::size_t bit = 0; bit < message.size() * 8; bit += 7) {
    std::string changed = message;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519_verify(key, changed, signature)) << "message bit " << bit;
  }
  // The 512 signature bits cover R (the first 256) and S (the last 256).
  for (std::size_t bit = 0; bit < 512; bit += 5) {
    std::string changed = signature;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519_verify(key, message, changed)) << "signature bit " << bit;
  }
  // A flipped key bit may give an undecodable point or a different point; either way the signature
  // must be refused.
  for (std::size_t bit = 0; bit < 256; bit += 11) {
    Ed25519PublicKey changed = key;
    changed[bit / 8] = static_cast<std::uint8_t>(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(ed25519_verify(changed, message, signature)) << "key bit " << bit;
  }
}

// RFC 8032 vectors, checked both for acceptance and for fragility.
TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : rfc_vectors()) expect_valid_and_fragile(v.key, v.message, v.signature);
}

TEST(Ed25519, SignaturesOfCryptographyOnCommittedRandomKeys) {
  for (const testing::OracleCase& c : testing::kEd25519Cases) {
    expect_valid_and_fragile(c.field[0], unhex(c.field[1]), c.field[2]);
  }
}

// SCOPED_TRACE attaches the seed to every failure raised inside the helper.
TEST(Ed25519, SignaturesOfCryptographyOnFreshRandomKeys) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  KQ_ORACLE_OR_SKIP("ed25519 20 " + std::to_string(seed), rows);
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& row : rows) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_valid_and_fragile(row[0], unhex(row[1]), row[2]);
  }
}

#ifndef _WIN32
// OpenSSL's command line tool as a second, unrelated signer.
TEST(Ed25519, SignaturesOfOpenSsl) {
  // The random seed in the directory name keeps concurrent runs from likely sharing files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq_ed25519_" + std::to_string(testing::random_seed()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string();
  const std::string pub = (dir / "pub.der").string();
  const std::string msg = (dir / "msg.bin").string();
  const std::string sig = (dir / "sig.bin").string();
  // The trailing 0x01 and 0xff bytes make sure non-text bytes are signed too; -rawin signs the
  // message itself rather than a digest of it.
  const std::string message = "{\"app\":\"kqstreamer\",\"version\":\"0.1.24\"}\x01\xff";
  std::ofstream(msg, std::ios::binary) << message;
  const std::string command = "openssl genpkey -algorithm ed25519 -out " + key +
                              " && openssl pkey -in " + key + " -pubout -outform DER -out " + pub +
                              " && openssl pkeyutl -sign -rawin -inkey " + key + " -in " + msg +
                              " -out " + sig;
  // stderr is discarded; any nonzero exit status from the chain stops the test here.
  ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string der = read(pub);
  // The DER SubjectPublicKeyInfo for Ed25519 is 44 bytes, so substr(12) is the raw 32-byte key.
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of prefix, then the key
  expect_valid_and_fragile(testing::tohex(der.substr(12)), message, testing::tohex(read(sig)));
  std::filesystem::remove_all(dir);
}
#endif

// The curve constants are computed on first use; threads that all start there must agree.
// (Each test case runs in a process of its own, so this is the process's first use.)
TEST(Ed25519, ConcurrentFirstCallsAgree) {
  // The third vector, whose message is the two bytes af82.
  const Vector v = rfc_vectors()[2];
  const Ed25519PublicKey key = key_of(v.key);
  const std::string signature = unhex(v.signature);
  // -1 marks a thread that never stored a result; the expected vector holds eight 1s.
  std::vector<int> results(8, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Everything is captured by reference except i, which each thread gets by value.
    threads.emplace_back([&, i] { results[i] = ed25519_verify(key, v.message, signature) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(8, 1));
}

// Signatures of 63, 65 and 0 bytes must be refused by length alone.
TEST(Ed25519, RejectsMalformedSignaturesAndKeys) {
  const Vector v = rfc_vectors()[1];
  const Ed25519PublicKey key = key_of(v.key);
  const std::string signature = unhex(v.signature);

  EXPECT_FALSE(ed25519_verify(key, v.message, signature.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(key, v.message, signature + std::string(1, '\0')));
  EXPECT_FALSE(ed25519_verify(key, v.message, ""));

  // S = L, and S + L: the group equation would still hold, the range check must refuse them.
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // R is kept and S is replaced by the group order L itself.
  std::string with_order = signature.substr(0, 32) + order;
  EXPECT_FALSE(ed25519_verify(key, v.message, with_order));
  // Adds L to S as 32-byte little-endian numbers with a carry. Because S < L < 2^253, the sum
  // stays below 2^254 and fits, which the carry check confirms.
  std::string s_plus_l = signature.substr(0, 32);
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int sum = static_cast<std::uint8_t>(signature[32 + i]) + static_cast<std::uint8_t>(order[i]) + carry;
    s_plus_l += static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0);
  EXPECT_FALSE(ed25519_verify(key, v.message, s_plus_l));

  // Non-canonical y (p and above), x = 0 with the sign bit set, and a y without a point.
  const char* bad_points[] = {
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0100000000000000000000000000000000000000000000000000000000000080",  // (0, 1), sign 1
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: no x
  };
  // Each bad encoding is tried both as the public key and as R.
  for (const char* bad : bad_points) {
    EXPECT_FALSE(ed25519_verify(key_of(bad), v.message, signature)) << bad;
    EXPECT_FALSE(ed25519_verify(key, v.message, unhex(bad) + signature.substr(32))) << bad;
  }
}

// Checks the low-level helpers directly: point encoding round trips, the sign rule for x = 0,
// doubling, and the order of the base point.
TEST(Ed25519, PointDecodingRules) {
  using namespace ed25519_detail;
  // The base point encodes as y = 4/5 with even x: 0x5866...66.
  EXPECT_EQ(testing::tohex_array(encode_point(base_point())),
            "5866666666666666666666666666666666666666666666666666666666666666");
  // (0, 1) decodes with sign 0 only; y = 1 is the neutral point.
  std::uint8_t neutral[32] = {1};
  // {1} sets byte 0 and zeroes the rest, giving little-endian y = 1 with sign bit 0.
  ASSERT_TRUE(decode_point(neutral).has_value());
  EXPECT_EQ(testing::tohex_array(encode_point(*decode_point(neutral))),
            "0100000000000000000000000000000000000000000000000000000000000000");
  // Sets the top bit, the sign of x; since x is 0 there, decoding must refuse it.
  neutral[31] = 0x80;
  EXPECT_FALSE(decode_point(neutral).has_value());
  // Every valid key decodes and encodes back to its own bytes.
  for (const Vector& v : rfc_vectors()) {
    Ed25519PublicKey key = key_of(v.key);
    std::optional<Point> p = decode_point(key.data());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(testing::tohex_array(encode_point(*p)), v.key);
    // P + P equals [2]P.
    std::uint8_t two[32] = {2};
    // The scalar 2 is 32 little-endian bytes, so this compares addition with scalar
    // multiplication.
    EXPECT_EQ(encode_point(point_add(*p, *p)), encode_point(scalar_mul(two, *p)));
  }
  // L * B is the neutral point.
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // scalar_mul reads 32 little-endian bytes, so L times the base point giving the neutral encoding
  // confirms the base point's order.
  EXPECT_EQ(testing::tohex_array(encode_point(
                scalar_mul(reinterpret_cast<const std::uint8_t*>(order.data()), base_point()))),
            "0100000000000000000000000000000000000000000000000000000000000000");
}

}  // namespace
}  // namespace kq::update
