// The bit-level helpers shared by the H.264 and HEVC repeat makers and the Linux encoder: NAL
// units of an Annex B byte stream, emulation prevention, and Exp-Golomb reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kq/result.h"

namespace kq {

// Emulation prevention: 0x000003 in the NAL unit stands for 0x0000 in its payload.
std::vector<std::uint8_t> nal_unescape(const std::uint8_t* data, std::size_t size);
void nal_escape_into(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& out);

// NAL units of an Annex B byte stream: [begin, end) of each unit, header included, without the
// start codes and the zero bytes before the next one.
struct NalRange {
  std::size_t begin;
  std::size_t end;
};
std::vector<NalRange> split_nal_units(const std::vector<std::uint8_t>& stream);

// Hands `visit` each NAL unit of the access unit in order (header included); a unit for which
// it fills `replacement` is replaced by it. Stops at the first error and returns it (the units
// before it stay replaced).
using NalVisitor = std::function<Status(const std::uint8_t* nal, std::size_t size,
                                        std::vector<std::uint8_t>& replacement)>;
Status rewrite_nal_units(std::vector<std::uint8_t>& access_unit, const NalVisitor& visit);

// Takes the filler data NAL units out of an HEVC access unit (Annex B); the others stay byte for
// byte. Filler only pads a picture to a constant rate and changes nothing a decoder shows.
void drop_hevc_filler_data(std::vector<std::uint8_t>& access_unit);

// Overwrites `width` bits from bit `at` on (most significant first) with `value`.
void set_bits(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t width, std::uint32_t value);

// Reads bits most significant first; past the end it reads zeros and remembers the overrun.
class NalBitReader {
 public:
  explicit NalBitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  bool flag() { return bit() != 0; }
  // ue(v), at most 32 bits of value; a longer code is an overrun.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || overrun_) {
        overrun_ = true;
        return 0;
      }
    }
    return static_cast<std::uint32_t>((1ull << zeros) - 1 + u(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    const auto magnitude = static_cast<std::int32_t>((k + 1) / 2);
    return k % 2 == 1 ? magnitude : -magnitude;
  }
  void skip(std::size_t bits) {
    if (bits > bytes_.size() * 8 - pos_) {
      pos_ = bytes_.size() * 8;
      overrun_ = true;
      return;
    }
    pos_ += bits;
  }
  bool ok() const { return !overrun_; }
  std::size_t position() const { return pos_; }

 private:
  std::uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

class NalBitWriter {
 public:
  void u(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t code = static_cast<std::uint64_t>(v) + 1;
    int bits = 0;
    while ((code >> bits) > 1) ++bits;
    u(bits, 0);
    for (int i = bits; i >= 0; --i) bit(static_cast<std::uint32_t>((code >> i) & 1u));
  }
  void se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v));
  }
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80 >> used_));
    used_ = (used_ + 1) % 8;
  }
  // A one, then zeros to the byte boundary (rbsp_trailing_bits, HEVC's byte_alignment).
  void align_with_one() {
    bit(1);
    while (used_ != 0) bit(0);
  }
  void align_with_zeros() {
    while (used_ != 0) bit(0);
  }
  std::vector<std::uint8_t> finish() {
    align_with_one();
    return std::move(bytes_);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

}  // namespace kq
