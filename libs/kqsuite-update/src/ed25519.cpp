// Ed25519 verification over the field 2^255 - 19 in radix 2^51.
#include "kq/update/ed25519.h"

#include <cstring>
#include <string>

#include "kq/update/sha512.h"

namespace kq::update {
namespace ed25519_detail {
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
// Each of the five limbs holds 51 bits of the value, so limb i weighs 2^(51 i).
constexpr u64 kMask = (u64{1} << 51) - 1;

using Bytes32 = std::array<std::uint8_t, 32>;

// Every 64-bit value fits in two limbs: the low 51 bits, then the remaining 13.
FieldElement field_from_u64(u64 value) {
  FieldElement r{{value & kMask, value >> 51, 0, 0, 0}};
  return r;
}

// Carries every limb into the next one, folding the top carry back times 19.
FieldElement carry(FieldElement a) {
  // After an addition or a multiplication, limbs can exceed 51 bits. This pass leaves limbs 1 to 4
  // below 2^51, while limb 0 may keep a small excess from the folded carry.
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= kMask;
  }
  // The carry out of limb 4 weighs 2^255, which is congruent to 19 modulo p, so it re-enters limb
  // 0 multiplied by 19.
  a.limb[0] += 19 * (a.limb[4] >> 51);
  a.limb[4] &= kMask;
  return a;
}

// Only carries the limbs and does not reduce below p. Canonical form is produced only by
// field_to_bytes.
FieldElement field_add(const FieldElement& a, const FieldElement& b) {
  FieldElement r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
  return carry(r);
}

// a - b computed as a + 4p - b, so that no limb goes negative.
FieldElement field_sub(const FieldElement& a, const FieldElement& b) {
  // These are the limbs of 4p: limb 0 is 4(2^51 - 19) and the others are 4(2^51 - 1). Adding them
  // leaves the value unchanged modulo p.
  constexpr u64 kFourP0 = 0x1FFFFFFFFFFFB4;
  constexpr u64 kFourPi = 0x1FFFFFFFFFFFFC;
  FieldElement r;
  r.limb[0] = a.limb[0] + kFourP0 - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + kFourPi - b.limb[i];
  return carry(r);
}

Bytes32 field_to_bytes(const FieldElement& a) {
  // Two carry passes bring a loosely carried input to limbs below 2^51.
  FieldElement t = carry(carry(a));
  // t is now below 2^255; add 19 and subtract 2^255 to find out whether t >= p.
  t.limb[0] += 19;
  t = carry(t);
  // Adding 19 and carrying produces a top carry exactly when t >= p, and that carry returns as 19.
  // Adding 2^255 - 19 here, spread over the limbs, and then dropping bit 255 leaves t when t < p
  // and t - p otherwise.
  t.limb[0] += (kMask + 1) - 19;
  for (int i = 1; i < 5; ++i) t.limb[i] += (kMask + 1) - 1;
  for (int i = 0; i < 4; ++i) {
    t.limb[i + 1] += t.limb[i] >> 51;
    t.limb[i] &= kMask;
  }
  t.limb[4] &= kMask;

  // Packs the five 51-bit limbs into four 64-bit words. For example, word 0 takes limb 0 and the
  // low 13 bits of limb 1.
  u64 words[4] = {t.limb[0] | (t.limb[1] << 51), (t.limb[1] >> 13) | (t.limb[2] << 38),
                  (t.limb[2] >> 26) | (t.limb[3] << 25), (t.limb[3] >> 39) | (t.limb[4] << 12)};
  Bytes32 out;
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  }
  return out;
}

// The low 255 bits of 32 little-endian bytes (bit 255 is ignored).
FieldElement field_from_bytes(const std::uint8_t bytes[32]) {
  u64 w[4];
  for (int i = 0; i < 4; ++i) {
    u64 word = 0;
    // Byte 8i + 7 is the most significant byte of word i, so the words are read little-endian.
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[i * 8 + b];
    w[i] = word;
  }
  // The last mask drops bit 255, which in a point encoding holds the sign of x.
  FieldElement r{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask,
                  ((w[1] >> 38) | (w[2] << 26)) & kMask, ((w[2] >> 25) | (w[3] << 39)) & kMask,
                  (w[3] >> 12) & kMask}};
  return r;
}

// Square-and-multiply over the 256 bits of a little-endian exponent, top bit first.
FieldElement field_pow(const FieldElement& base, const Bytes32& exponent) {
  FieldElement result = field_from_u64(1);
  // Scans all 256 bits, one squaring each, so the cost does not depend on the exponent's value.
  for (int bit = 255; bit >= 0; --bit) {
    result = field_mul(result, result);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) result = field_mul(result, base);
  }
  return result;
}

// Reads 64 lower-case hex characters as 32 bytes, with byte i taken from characters 2i and 2i + 1.
Bytes32 bytes_of_hex(const char* hex_little_endian) {
  Bytes32 out{};
  for (int i = 0; i < 32; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<std::uint8_t>(nibble(hex_little_endian[2 * i]) * 16 +
                                       nibble(hex_little_endian[2 * i + 1]));
  }
  return out;
}

// Exponents, little-endian: p - 2, (p + 3) / 8 and (p - 1) / 4.
const Bytes32& exponent_p_minus_2() {
  static const Bytes32 e =
      bytes_of_hex("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  return e;
}
const Bytes32& exponent_p_plus_3_over_8() {
  static const Bytes32 e =
      bytes_of_hex("feffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f");
  return e;
}
const Bytes32& exponent_p_minus_1_over_4() {
  static const Bytes32 e =
      bytes_of_hex("fbffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1f");
  return e;
}

// Inversion by Fermat's little theorem. A zero input gives zero.
FieldElement field_invert(const FieldElement& a) { return field_pow(a, exponent_p_minus_2()); }

bool field_is_zero(const FieldElement& a) {
  // Tests the canonical bytes, so any limb form of a multiple of p counts as zero.
  Bytes32 bytes = field_to_bytes(a);
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The low bit of the canonical value, which an encoding stores as the sign of x.
int field_parity(const FieldElement& a) { return field_to_bytes(a)[0] & 1; }

// d2 holds 2d, the multiple that point_add uses.
struct CurveConstants {
  FieldElement d;
  FieldElement d2;
  FieldElement sqrt_m1;
  Point base;
};

// Solves x^2 = (y^2 - 1) / (d y^2 + 1) for the root whose parity equals sign.
std::optional<FieldElement> recover_x_with(const FieldElement& y, int sign, const FieldElement& d,
                                           const FieldElement& sqrt_m1) {
  const FieldElement one = field_from_u64(1);
  FieldElement yy = field_mul(y, y);
  FieldElement u = field_sub(yy, one);
  FieldElement v = field_add(field_mul(d, yy), one);
  FieldElement r = field_mul(u, field_invert(v));
  // With r = 0 the only root is x = 0, which is even, so a set sign bit cannot be met.
  if (field_is_zero(r)) {
    if (sign != 0) return std::nullopt;
    return field_from_u64(0);
  }
  // Raising r to (p + 3)/8 gives a root of r or of -r. In the second case, multiplying by sqrt(-1)
  // turns it into a root of r.
  FieldElement x = field_pow(r, exponent_p_plus_3_over_8());
  if (!field_equal(field_mul(x, x), r)) x = field_mul(x, sqrt_m1);
  // If neither candidate squares to r, then r has no square root and y is not on the curve.
  if (!field_equal(field_mul(x, x), r)) return std::nullopt;
  // Negating x flips its parity, since p is odd.
  if (field_parity(x) != sign) x = field_sub(field_from_u64(0), x);
  return x;
}

// Computed once from their definitions: d = -121665/121666, sqrt(-1) = 2^((p-1)/4), and B with
// y = 4/5 and even x. The function-local static is the once-only guard.
const CurveConstants& curve_constants() {
  // Built with recover_x_with and not recover_x, because recover_x would call curve_constants
  // while this static is still being initialised.
  static const CurveConstants constants = [] {
    CurveConstants c;
    const FieldElement zero = field_from_u64(0);
    c.d = field_mul(field_sub(zero, field_from_u64(121665)), field_invert(field_from_u64(121666)));
    c.d2 = field_add(c.d, c.d);
    c.sqrt_m1 = field_pow(field_from_u64(2), exponent_p_minus_1_over_4());
    FieldElement y = field_mul(field_from_u64(4), field_invert(field_from_u64(5)));
    // Sign 0 picks the even x for the base point.
    FieldElement x = *recover_x_with(y, 0, c.d, c.sqrt_m1);
    // In extended coordinates with z = 1, t is x y.
    c.base = Point{x, y, field_from_u64(1), field_mul(x, y)};
    return c;
  }();
  return constants;
}

// L = 2^252 + 27742317777372353535851937790883648493, as four little-endian 64-bit words.
constexpr u64 kOrder[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

// a >= b for four-word little-endian numbers.
bool words_at_least(const u64 a[4], const u64 b[4]) {
  // Compares from the most significant word down. Equal numbers give true.
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

void words_sub(u64 a[4], const u64 b[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // A wrap in the 128-bit difference sets bit 64, which becomes the borrow for the next word.
    u128 diff = static_cast<u128>(a[i]) - b[i] - borrow;
    a[i] = static_cast<u64>(diff);
    borrow = static_cast<u64>(diff >> 64) & 1;
  }
}

// A 512-bit little-endian number modulo L, one bit at a time from the top.
Bytes32 reduce_mod_order(const std::uint8_t* bytes, int length) {
  u64 r[4] = {0, 0, 0, 0};
  // Each step doubles r, brings in the next bit and subtracts L at most once. Since r < L before
  // the step, 2r + 1 < 2L, and because L < 2^253 the shifted value still fits in 256 bits.
  for (int bit = length * 8 - 1; bit >= 0; --bit) {
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = (r[1] << 1) | (r[0] >> 63);
    r[0] = (r[0] << 1) | ((bytes[bit / 8] >> (bit % 8)) & 1);
    if (words_at_least(r, kOrder)) words_sub(r, kOrder);
  }
  Bytes32 out;
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<std::uint8_t>(r[w] >> (8 * b));
  }
  return out;
}

// Reads 32 little-endian bytes as a 256-bit number and accepts it only when it is below L.
bool scalar_below_order(const std::uint8_t bytes[32]) {
  u64 s[4];
  for (int w = 0; w < 4; ++w) {
    u64 word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[w * 8 + b];
    s[w] = word;
  }
  return !words_at_least(s, kOrder);
}

}  // namespace

// Multiplies limb by limb. A product whose weight reaches 2^255 or more wraps to the low limbs
// multiplied by 19.
FieldElement field_mul(const FieldElement& a, const FieldElement& b) {
  const u64 a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3], a4 = a.limb[4];
  const u64 b0 = b.limb[0], b1 = b.limb[1], b2 = b.limb[2], b3 = b.limb[3], b4 = b.limb[4];
  // For example, a1 b4 weighs 2^255, so it lands in r0 as a1 (19 b4).
  const u64 b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  // Carries move up through the 128-bit sums, and the carry out of r4 folds into limb 0 multiplied
  // by 19.
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  FieldElement r;
  r.limb[0] = (static_cast<u64>(r0) & kMask) + 19 * static_cast<u64>(r4 >> 51);
  r.limb[1] = static_cast<u64>(r1) & kMask;
  r.limb[2] = static_cast<u64>(r2) & kMask;
  r.limb[3] = static_cast<u64>(r3) & kMask;
  r.limb[4] = static_cast<u64>(r4) & kMask;
  return carry(r);
}

// Compares canonical encodings, so different limb forms of the same value are equal.
bool field_equal(const FieldElement& a, const FieldElement& b) {
  return field_to_bytes(a) == field_to_bytes(b);
}

std::optional<FieldElement> recover_x(const FieldElement& y, int sign) {
  const CurveConstants& c = curve_constants();
  return recover_x_with(y, sign, c.d, c.sqrt_m1);
}

// Accepts only a canonical y that has a matching x. Otherwise it returns no point.
std::optional<Point> decode_point(const std::uint8_t bytes[32]) {
  // y must be canonical: below p = 2^255 - 19.
  bool y_at_least_p = (bytes[31] & 0x7F) == 0x7F && bytes[0] >= 0xED;
  // The little-endian bytes of p are 0xED, thirty 0xFF, and 0x7F once bit 255 is masked. So y >= p
  // exactly when byte 0 >= 0xED, bytes 1 to 30 are all 0xFF and byte 31 has its low seven bits
  // set.
  for (int i = 1; i < 31 && y_at_least_p; ++i) y_at_least_p = bytes[i] == 0xFF;
  if (y_at_least_p) return std::nullopt;

  const int sign = bytes[31] >> 7;
  FieldElement y = field_from_bytes(bytes);
  std::optional<FieldElement> x = recover_x(y, sign);
  if (!x) return std::nullopt;
  return Point{*x, y, field_from_u64(1), field_mul(*x, y)};
}

std::array<std::uint8_t, 32> encode_point(const Point& p) {
  // Converts to affine x = X/Z and y = Y/Z before encoding.
  FieldElement z_inv = field_invert(p.z);
  FieldElement x = field_mul(p.x, z_inv);
  FieldElement y = field_mul(p.y, z_inv);
  Bytes32 out = field_to_bytes(y);
  // Bit 255 of the canonical y is always clear, so it can hold the parity of x.
  out[31] = static_cast<std::uint8_t>((out[31] & 0x7F) | (field_parity(x) << 7));
  return out;
}

// Unified addition for -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates; also doubles.
Point point_add(const Point& p, const Point& q) {
  const CurveConstants& c = curve_constants();
  FieldElement a = field_mul(field_sub(p.y, p.x), field_sub(q.y, q.x));
  FieldElement b = field_mul(field_add(p.y, p.x), field_add(q.y, q.x));
  // cc is 2d T1 T2, using the precomputed d2.
  FieldElement cc = field_mul(field_mul(p.t, c.d2), q.t);
  FieldElement zz = field_mul(p.z, q.z);
  // d is 2 Z1 Z2.
  FieldElement d = field_add(zz, zz);
  FieldElement e = field_sub(b, a);
  FieldElement f = field_sub(d, cc);
  FieldElement g = field_add(d, cc);
  FieldElement h = field_add(b, a);
  // The result is (X3, Y3, Z3, T3) = (E F, G H, F G, E H).
  return Point{field_mul(e, f), field_mul(g, h), field_mul(f, g), field_mul(e, h)};
}

Point scalar_mul(const std::uint8_t scalar[32], const Point& p) {
  // Starts from the neutral point (0, 1) in extended coordinates.
  Point result{field_from_u64(0), field_from_u64(1), field_from_u64(1), field_from_u64(0)};
  Point running = p;
  // Scans the scalar from its lowest bit, and running holds 2^bit times p when that bit is tested.
  for (int bit = 0; bit < 256; ++bit) {
    if ((scalar[bit / 8] >> (bit % 8)) & 1) result = point_add(result, running);
    running = point_add(running, running);
  }
  return result;
}

const Point& base_point() { return curve_constants().base; }

}  // namespace ed25519_detail

// Accepts only a 64-byte signature R || S for which [S]B equals R + [k]A, with k = SHA-512(R || A
// || message) mod L.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    std::string_view signature) {
  using namespace ed25519_detail;
  // Any length other than 64 is rejected before any byte is read.
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());

  // A public key or an R that does not decode to a curve point fails verification.
  std::optional<Point> a = decode_point(public_key.data());
  if (!a) return false;
  std::optional<Point> r = decode_point(sig);
  if (!r) return false;
  // Requires S < L, so S + L cannot stand in for S.
  if (!scalar_below_order(sig + 32)) return false;

  // The first 32 signature bytes are R's encoding exactly as received, not a re-encoding.
  std::string hashed;
  hashed.reserve(64 + message.size());
  hashed.append(signature.substr(0, 32));
  hashed.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  hashed.append(message);
  Sha512Digest h = sha512(hashed);
  // Reduces the 64-byte digest, read as a little-endian number, below L.
  Bytes32 k = reduce_mod_order(h.data(), 64);

  Point left = scalar_mul(sig + 32, base_point());
  Point right = point_add(*r, scalar_mul(k.data(), *a));
  // The two sides are compared by their encodings, because equal points can have different
  // projective coordinates.
  return encode_point(left) == encode_point(right);
}

}  // namespace kq::update
