#include "kq/proto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kq {
namespace {

std::string hex_of(std::string_view text) {
  return to_hex(sha256(text));
}

// Feeds `input` in pieces of the given sizes (the last size repeats until the input is used up).
std::string sha256_in_pieces(std::string_view input, std::vector<std::size_t> sizes) {
  Sha256 state = sha256_new();
  std::size_t at = 0;
  std::size_t k = 0;
  while (at < input.size()) {
    std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], input.size() - at);
    sha256_update(state, input.substr(at, n));
    at += n;
    ++k;
  }
  sha256_update(state, std::string_view());  // an empty run changes nothing
  return to_hex(sha256_finalize(std::move(state)));
}

TEST(ToHex, LowerCaseHighNibbleFirst) {
  const std::uint8_t three[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(to_hex(three), "00ab7f");
  const std::uint8_t one[] = {0x0F};
  EXPECT_EQ(to_hex(one), "0f");
  std::vector<std::uint8_t> all(32);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(0xF7 - i * 7);
  std::string text = to_hex(all);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Published FIPS 180-4 example digests, and lengths around the padding boundary
// (55 bytes pad into one block, 56 and 64 into two), digests from Python's hashlib.
struct DigestCase {
  std::string input;
  const char* digest;
};

std::vector<DigestCase> digest_cases() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(63, 'a') + "bc",
       "e8b049dbfb9f61782e335b1bed29b7631c6be19b1b23b40e58cfc24348391615"},
  };
}

TEST(Sha256, PublishedDigestsWholeAndInPieces) {
  for (const DigestCase& c : digest_cases()) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(hex_of(c.input), c.digest);
    EXPECT_EQ(sha256_in_pieces(c.input, {1}), c.digest) << "byte by byte";
    EXPECT_EQ(sha256_in_pieces(c.input, {63, 2}), c.digest) << "63 then 2";
    EXPECT_EQ(sha256_in_pieces(c.input, {3, 64, 61}), c.digest) << "across block borders";
    EXPECT_EQ(sha256_in_pieces(c.input, {64}), c.digest) << "whole blocks";
  }
}

TEST(Sha256, MillionAs) {
  std::string input(1000000, 'a');
  const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(hex_of(input), expected);
  EXPECT_EQ(sha256_in_pieces(input, {65536, 4093}), expected);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \t\n\v\f\r1234\r\n ", "1234"},
      {"\xC2\x85\xC2\xA0" "12 34" "\xE3\x80\x80", "12 34"},  // U+0085 U+00A0 ... U+3000
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "9" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "9"},
      {"\xE2\x80\x8B" "1" "\xE2\x80\x8B", "\xE2\x80\x8B" "1" "\xE2\x80\x8B"},  // U+200B is not
      {"\x1c" "1234" "\x1f", "\x1c" "1234" "\x1f"},  // separators are not White_Space
      {"\x85" "12", "\x85" "12"},                    // a stray byte is not U+0085
      {"\xE0\x80\xA0" "1", "\xE0\x80\xA0" "1"},      // an overlong space is not a space
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// Expected proofs from Python's hmac module, generated with:
//   /usr/bin/python3 -c 'import hmac,hashlib; print(hmac.new(KEY.encode(),
//       (NONCE+":"+DEVICE).encode(), hashlib.sha256).hexdigest())'
// where KEY is the PIN already trimmed (the value in `key` below).
struct ProofCase {
  std::string pin;
  std::string nonce;
  std::string device_id;
  std::string key;  // what Python was given as the key
  const char* proof;
};

TEST(PinProof, MatchesPythonHmac) {
  const std::string pin64 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "1234";
    return s;
  }();
  const ProofCase cases[] = {
      {"1234", "a1b2c3d4e5f6a7b8c9d0e1f2", "0123456789abcdef", "1234",
       "778e9b93900ad886ac7cd7d7b281e2880f536279a74934eb1400d5004134b66f"},
      {"0000", "000000000000000000000000", "obs-4242", "0000",
       "4a95d852ac6f319cc3127e168b0e258c5d4bbb1ae740820bb1ea29e8e3bc14fd"},
      {"9876", "ffffffffffffffffffffffff", "", "9876",
       "43c017fa3fee03581f10175c325583d504793f4d65015d6fc8e51563c8619cab"},
      {"", "", "", "", "c74a7f0e3acf82914ba8cd278e1f3f5bf898523ec89c72d66ca67ef3dd76311f"},
      {" \t\xE3\x80\x80", "", "", "",
       "c74a7f0e3acf82914ba8cd278e1f3f5bf898523ec89c72d66ca67ef3dd76311f"},
      // A key of exactly 64 bytes is used directly; 65 bytes are hashed first.
      {pin64, "nonce", "dev", pin64,
       "e14b9ac4c29601535cfe9a2aea8a16a65a70eb909199ce74abec541cb6908ff2"},
      {pin64 + "5", "nonce", "dev", pin64 + "5",
       "ab1fe785869b5a6e554ac64922e72327910e9d9c6a6de64d5d81ebc7e31054ad"},
      {"\xC3\xB1" "and\xC3\xBA 12", "5f3c", "\xC3\xA9quipe", "\xC3\xB1" "and\xC3\xBA 12",
       "6bab90f2b9598c8d35b48829291ecb12d975d73495f423887d9202692e1a0813"},
      {"12 34", "n", "d", "12 34",
       "f501e844680819013dd4a6e709774717870f9d705858b173a4ccf9e37714be6b"},
      {" 1234\n", "n1", "d1", "1234",
       "368d2c6911097f3bb47f4525f2eecc5254153fb5ac0c56d74e88adff978a0e73"},
      {"\xC2\x85" "1234\xC2\xA0", "n1", "d1", "1234",
       "368d2c6911097f3bb47f4525f2eecc5254153fb5ac0c56d74e88adff978a0e73"},
      {"\x1c" "1234", "n1", "d1", "\x1c" "1234",
       "8e6b0ff3167811eaeb0a47ec1279582be4a93f7a2d20d38139d119ea9011171b"},
  };
  for (const ProofCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pin));
    EXPECT_EQ(pin_proof(c.pin, c.nonce, c.device_id), c.proof);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.nonce + ":" + c.device_id)), c.proof);
  }
}

TEST(PinProof, OrderAndCaseOfInputsMatter) {
  std::string base = pin_proof("1234", "abcdef", "0011223344556677");
  EXPECT_NE(pin_proof("1234", "0011223344556677", "abcdef"), base);
  EXPECT_NE(pin_proof("1234", "ABCDEF", "0011223344556677"), base);
  EXPECT_NE(pin_proof("12 34", "abcdef", "0011223344556677"), base);
  EXPECT_EQ(pin_proof("\n1234 ", "abcdef", "0011223344556677"), base);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "xbc"));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc\0", 4), "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  std::string token(48, 'f');
  std::string other = token;
  other[47] = 'e';
  EXPECT_FALSE(constant_time_equal(token, other));
  EXPECT_TRUE(constant_time_equal(token, std::string(48, 'f')));
}

#ifndef _WIN32
// Cross-check against Python's hashlib and hmac over many lengths and keys. Native build only:
// the Windows test program runs under wine, which cannot start the Linux interpreter.
TEST(Sha256, AgreesWithPythonOnRandomInputs) {
  const char* python = "/usr/bin/python3";
  if (std::FILE* probe = std::fopen(python, "rb")) {
    std::fclose(probe);
  } else {
    GTEST_SKIP() << "no " << python;
  }
  std::mt19937 rng(20261214);
  struct Input {
    std::string key;
    std::string message;
  };
  std::vector<Input> inputs;
  for (std::size_t length = 0; length < 300; length += 1 + length / 20) {
    Input in;
    in.message.resize(length);
    for (char& c : in.message) c = static_cast<char>(rng());
    in.key.resize(rng() % 140);
    for (char& c : in.key) c = static_cast<char>(rng());
    inputs.push_back(std::move(in));
  }
  std::string path = testing::TempDir() + "kq_sha256_inputs.txt";
  {
    std::ofstream out(path);
    for (const Input& in : inputs) {
      out << to_hex({reinterpret_cast<const std::uint8_t*>(in.key.data()), in.key.size()}) << ' '
          << to_hex({reinterpret_cast<const std::uint8_t*>(in.message.data()), in.message.size()})
          << "\n";
    }
  }
  std::string command = std::string(python) +
                        " -c 'import sys,hashlib,hmac\n"
                        "for line in open(sys.argv[1]):\n"
                        "  k,m=(bytes.fromhex(x) for x in line.split(\" \"))\n"
                        "  print(hashlib.sha256(m).hexdigest(), "
                        "hmac.new(k,m,hashlib.sha256).hexdigest())' " +
                        path;
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::remove(path.c_str());
  std::istringstream lines(output);
  for (const Input& in : inputs) {
    std::string digest, mac;
    ASSERT_TRUE(lines >> digest >> mac);
    EXPECT_EQ(to_hex(sha256(in.message)), digest) << in.message.size();
    EXPECT_EQ(to_hex(hmac_sha256(in.key, in.message)), mac) << in.key.size();
    EXPECT_EQ(sha256_in_pieces(in.message, {7, 60}), digest);
  }
}
#endif

}  // namespace
}  // namespace kq
