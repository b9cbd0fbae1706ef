// SHA-256 (FIPS 180-4, fed incrementally), HMAC-SHA256 (RFC 2104), lower-case hex, the pairing
// proof and a constant-time comparison for proofs and tokens. None of these fail or log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kq {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One digest computation. Feed any number of runs with update(); finalize() once.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Pads, compresses the last block and returns the digest. The state is spent afterwards.
  Sha256Digest finalize();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t count_ = 0;  // bytes fed so far
};

// Free-function spelling used by the updater and the download sink.
inline Sha256 sha256_new() { return Sha256(); }
inline void sha256_update(Sha256& state, std::span<const std::uint8_t> bytes) { state.update(bytes); }
inline void sha256_update(Sha256& state, std::string_view bytes) { state.update(bytes); }
inline Sha256Digest sha256_finalize(Sha256&& state) { return state.finalize(); }

// One-shot digest.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// HMAC-SHA256: a key longer than 64 bytes is first replaced by its digest.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hex digits per byte, high nibble first: {0x00, 0xAB, 0x7F} -> "00ab7f".
std::string to_hex(std::span<const std::uint8_t> bytes);

// The text with Unicode White_Space characters removed from both ends: tab, LF, VT, FF, CR,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trim_white_space(std::string_view text);

// The pairing proof: to_hex(HMAC-SHA256(key = PIN trimmed of white space,
// message = nonce + ":" + device_id)), 64 lower-case hex characters.
std::string pin_proof(std::string_view pin, std::string_view nonce, std::string_view device_id);

// Equality of two secrets (proofs, tokens) whose running time does not depend on where they
// differ. Texts of different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kq
