// Throughput of the update library against zlib, OpenSSL and libsodium, measured in one run.
//
//   update_bench                 every workload, ours and the references taking turns
//   update_bench WORKLOAD IMPL   one workload with one implementation (for timing the whole
//                                process from outside); WORKLOAD: inflate sha512 sha256 verify
//                                crc32; IMPL: ours zlib openssl sodium
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kq/update/ed25519.h"
#include "kq/update/inflate.h"
#include "kq/update/sha512.h"
#ifdef KQ_BENCH_HAVE_PROTO_SHA256
#include "kq/proto/crypto.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_sink{0};

std::string test_data(std::size_t size) {
  // Mixed content: repeated words, runs, and noise, like a program package.
  std::mt19937_64 rng(7);
  const char* words[] = {"KQStreamer", "update", "\x00\x00\x00\x00", "frame", "audio", "0.1.23"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const unsigned pick = rng() % 10;
    if (pick < 6) {
      out += words[rng() % 6];
    } else if (pick < 8) {
      out.append(1 + rng() % 200, static_cast<char>(rng()));
    } else {
      for (int i = 0; i < 16; ++i) out += static_cast<char>(rng());
    }
  }
  out.resize(size);
  return out;
}

std::string zlib_raw_deflate(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string zlib_raw_inflate(const std::string& stream, std::size_t size) {
  z_stream s{};
  inflateInit2(&s, -15);
  std::string out(size, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  s.avail_in = static_cast<uInt>(stream.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

struct Keys {
  unsigned char public_key[32];
  unsigned char secret_key[64];
  std::string message;
  unsigned char signature[64];
  EVP_PKEY* openssl_key = nullptr;
};

Keys make_keys() {
  Keys k;
  crypto_sign_keypair(k.public_key, k.secret_key);
  k.message = R"({"app":"kqstreamer","changes":[{"notes":["Mejora de audio"],"version":"0.1.24"}],)"
              R"("mandatory":false,"sha256":"00112233445566778899aabbccddeeff00112233445566778899)"
              R"(aabbccddeeff","size":1048576,"url":"https://example.invalid/KQStreamer.zip","version":"0.1.24"})";
  crypto_sign_detached(k.signature, nullptr, reinterpret_cast<const unsigned char*>(k.message.data()),
                       k.message.size(), k.secret_key);
  k.openssl_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.public_key, 32);
  return k;
}

bool openssl_verify(const Keys& k) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k.openssl_key);
  int ok = EVP_DigestVerify(ctx, k.signature, 64,
                            reinterpret_cast<const unsigned char*>(k.message.data()), k.message.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

bool ours_verify(const Keys& k) {
  kq::update::Ed25519PublicKey key;
  std::memcpy(key.data(), k.public_key, 32);
  return kq::update::ed25519_verify(
      key, k.message, std::string_view(reinterpret_cast<const char*>(k.signature), 64));
}

bool sodium_verify(const Keys& k) {
  return crypto_sign_verify_detached(k.signature, reinterpret_cast<const unsigned char*>(k.message.data()),
                                     k.message.size(), k.public_key) == 0;
}

struct Candidate {
  const char* name;
  std::function<void()> run;
  std::vector<double> seconds;
};

// The candidates take turns, round after round, so that drift of the machine's speed touches
// all of them alike; the median of each is reported.
void compare(const char* title, double units_per_call, const char* unit, std::vector<Candidate> cands,
             int rounds) {
  for (Candidate& c : cands) c.run();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (Candidate& c : cands) {
      const auto start = Clock::now();
      c.run();
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::printf("%s\n", title);
  double ours = 0;
  for (Candidate& c : cands) {
    std::sort(c.seconds.begin(), c.seconds.end());
    const double median = c.seconds[c.seconds.size() / 2];
    if (std::strcmp(c.name, "ours") == 0) ours = median;
    std::printf("  %-8s %12.1f %s   (median of %d, %.4f s per call)", c.name, units_per_call / median,
                unit, rounds, median);
    if (ours > 0 && std::strcmp(c.name, "ours") != 0) {
      std::printf("   ours/%s speed = %.3f", c.name, median / ours);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const std::string data = test_data(32u << 20);
  const std::string stream = zlib_raw_deflate(data);
  const std::string hash_input = test_data(64u << 20);
  const Keys keys = make_keys();
  if (!ours_verify(keys) || !openssl_verify(keys) || !sodium_verify(keys)) {
    std::fprintf(stderr, "signature check disagrees\n");
    return 1;
  }
  {
    kq::Result<std::string> ours = kq::update::inflate(stream, data.size(), data.size());
    if (!ours.ok() || *ours != data || zlib_raw_inflate(stream, data.size()) != data) {
      std::fprintf(stderr, "inflate disagrees\n");
      return 1;
    }
  }

  auto ours_inflate = [&] { g_sink += kq::update::inflate(stream, data.size(), data.size())->size(); };
  auto zlib_inflate = [&] { g_sink += zlib_raw_inflate(stream, data.size()).size(); };
  auto ours_sha512 = [&] { g_sink += kq::update::sha512(hash_input)[0]; };
  auto openssl_sha512 = [&] {
    unsigned char d[64];
    SHA512(reinterpret_cast<const unsigned char*>(hash_input.data()), hash_input.size(), d);
    g_sink += d[0];
  };
  auto sodium_sha512 = [&] {
    unsigned char d[64];
    crypto_hash_sha512(d, reinterpret_cast<const unsigned char*>(hash_input.data()), hash_input.size());
    g_sink += d[0];
  };
#ifdef KQ_BENCH_HAVE_PROTO_SHA256
  auto ours_sha256 = [&] { g_sink += kq::sha256(std::string_view(hash_input))[0]; };
#endif
  auto openssl_sha256 = [&] {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(hash_input.data()), hash_input.size(), d);
    g_sink += d[0];
  };
  auto sodium_sha256 = [&] {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(hash_input.data()), hash_input.size());
    g_sink += d[0];
  };
  constexpr int kVerifies = 200;
  auto ours_verifies = [&] { for (int i = 0; i < kVerifies; ++i) g_sink += ours_verify(keys); };
  auto openssl_verifies = [&] { for (int i = 0; i < kVerifies; ++i) g_sink += openssl_verify(keys); };
  auto sodium_verifies = [&] { for (int i = 0; i < kVerifies; ++i) g_sink += sodium_verify(keys); };
  auto ours_crc = [&] { g_sink += kq::update::crc32(hash_input); };
  auto zlib_crc = [&] {
    g_sink += ::crc32(0, reinterpret_cast<const Bytef*>(hash_input.data()), static_cast<uInt>(hash_input.size()));
  };

  if (argc == 3) {
    const std::string workload = argv[1], impl = argv[2];
    std::function<void()> run;
    if (workload == "inflate") run = impl == "ours" ? std::function<void()>(ours_inflate) : zlib_inflate;
    if (workload == "sha512") run = impl == "ours" ? std::function<void()>(ours_sha512)
                                    : impl == "openssl" ? std::function<void()>(openssl_sha512) : sodium_sha512;
    if (workload == "sha256") run = impl == "openssl" ? std::function<void()>(openssl_sha256) : sodium_sha256;
#ifdef KQ_BENCH_HAVE_PROTO_SHA256
    if (workload == "sha256" && impl == "ours") run = ours_sha256;
#endif
    if (workload == "verify") run = impl == "ours" ? std::function<void()>(ours_verifies)
                                    : impl == "openssl" ? std::function<void()>(openssl_verifies) : sodium_verifies;
    if (workload == "crc32") run = impl == "ours" ? std::function<void()>(ours_crc) : zlib_crc;
    if (!run) return 2;
    for (int i = 0; i < 5; ++i) run();
    return 0;
  }

  const double mb = 1024.0 * 1024.0;
  compare("inflate (32 MiB out, zlib level 6 raw stream)", data.size() / mb, "MiB/s",
          {{"ours", ours_inflate, {}}, {"zlib", zlib_inflate, {}}}, 9);
  compare("sha512 (64 MiB)", hash_input.size() / mb, "MiB/s",
          {{"ours", ours_sha512, {}}, {"openssl", openssl_sha512, {}}, {"sodium", sodium_sha512, {}}}, 9);
#ifdef KQ_BENCH_HAVE_PROTO_SHA256
  compare("sha256 (64 MiB)", hash_input.size() / mb, "MiB/s",
          {{"ours", ours_sha256, {}}, {"openssl", openssl_sha256, {}}, {"sodium", sodium_sha256, {}}}, 9);
#else
  compare("sha256 (64 MiB; the protocol library's own digest is not built yet)", hash_input.size() / mb,
          "MiB/s", {{"openssl", openssl_sha256, {}}, {"sodium", sodium_sha256, {}}}, 9);
#endif
  compare("ed25519 verify (a signed manifest of about 250 bytes)", kVerifies, "verifies/s",
          {{"ours", ours_verifies, {}}, {"openssl", openssl_verifies, {}}, {"sodium", sodium_verifies, {}}}, 7);
  compare("crc32 (64 MiB)", hash_input.size() / mb, "MiB/s",
          {{"ours", ours_crc, {}}, {"zlib", zlib_crc, {}}}, 9);
  return g_sink == 42 ? 3 : 0;
}
