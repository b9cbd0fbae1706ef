// Ed25519 signature verification (pure Ed25519: no context, no pre-hashing). Verification
// only: the program never signs and holds no private key. Written for clarity, not speed or
// constant time: it runs once per update check on public data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kq::update {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// True exactly when sig is a valid 64-byte signature of message under the public key.
// Rejections are simply false: wrong length, undecodable key or R, S not below the group
// order, or a failing group equation [S]B = R + [k]A (tested without the cofactor).
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    std::string_view signature);

// Inner steps, exposed for tests.
namespace ed25519_detail {

// Field element modulo 2^255 - 19: five 51-bit limbs.
struct FieldElement {
  std::uint64_t limb[5];
};

// Point in extended twisted Edwards coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct Point {
  FieldElement x, y, z, t;
};

FieldElement field_mul(const FieldElement& a, const FieldElement& b);
bool field_equal(const FieldElement& a, const FieldElement& b);
std::optional<FieldElement> recover_x(const FieldElement& y, int sign);
std::optional<Point> decode_point(const std::uint8_t bytes[32]);
std::array<std::uint8_t, 32> encode_point(const Point& p);
Point point_add(const Point& p, const Point& q);
// [scalar]p over all 256 bits of the little-endian scalar.
Point scalar_mul(const std::uint8_t scalar[32], const Point& p);
// The base point B.
const Point& base_point();

}  // namespace ed25519_detail
}  // namespace kq::update
