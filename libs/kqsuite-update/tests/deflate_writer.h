// A small bit writer for hand-made DEFLATE streams with the fixed codes (tests only).
#pragma once

#include <cstdint>
#include <string>

namespace kq::update::testing {

class FixedDeflateWriter {
 public:
  // Block header: BFINAL, then BTYPE 1.
  void fixed_block(bool final_block) {
    bits(final_block ? 1 : 0, 1);
    bits(1, 2);
  }
  void literal(int byte) {
    if (byte < 144) code(0x30 + byte, 8);
    else code(0x190 + byte - 144, 9);
  }
  void end_of_block() { code(0, 7); }
  // Length symbol 285 (258 bytes, no extra bits) and distance symbol 0 (distance 1).
  void match_258_at_1() {
    code(0xC0 + 5, 8);
    code(0, 5);
  }
  // A length symbol (257 to 287) with extra bits, then a distance symbol with extra bits.
  void length_symbol(int symbol) {
    if (symbol < 280) code(symbol - 256, 7);
    else code(0xC0 + symbol - 280, 8);
  }
  void distance_symbol(int symbol) { code(symbol, 5); }
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  std::string finish() {
    std::string out = bytes_;
    if (used_ != 0) out += static_cast<char>(current_);
    return out;
  }

 private:
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1);
  }
  void put(std::uint32_t bit) {
    current_ |= static_cast<std::uint8_t>(bit << used_);
    if (++used_ == 8) {
      bytes_ += static_cast<char>(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  std::string bytes_;
  std::uint8_t current_ = 0;
  int used_ = 0;
};

}  // namespace kq::update::testing
