// DEFLATE decoder: canonical Huffman codes decoded by walking code lengths, with a lookup of
// the first few bits as a shortcut that gives the same symbols; CRC-32 by table.
#include "kq/update/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kq::update {
namespace {

// Every error text starts with this prefix.
constexpr std::string_view kPrefix = "Error -3 while decompressing data: ";

enum class Fault {
  None,
  Incomplete,
  BlockType,
  StoredLengths,
  Code,
  TooFarBack,
  TooLarge,
};

// Only called with a real fault, since Fault::None would give the bare prefix.
std::string fault_text(Fault fault) {
  std::string text(kPrefix);
  switch (fault) {
    case Fault::Incomplete: text += "datos incompletos"; break;
    case Fault::BlockType: text += "invalid block type"; break;
    case Fault::StoredLengths: text += "invalid stored block lengths"; break;
    case Fault::Code: text += "invalid code"; break;
    case Fault::TooFarBack: text += "invalid distance too far back"; break;
    case Fault::TooLarge: text += "salida mayor que el tamaño declarado"; break;
    case Fault::None: break;
  }
  return text;
}

// Huffman codes in DEFLATE are at most 15 bits long.
constexpr int kMaxBits = 15;
// Codes of up to 9 bits are resolved in one table lookup, and longer ones by the walk.
constexpr int kFastBits = 9;

// A canonical code: how many codes have each length, and the symbols ordered by code length,
// then by value. A lookup of the first kFastBits bits (as they arrive, least significant
// first) gives the symbol and its length, or length 0 when the walk must go on bit by bit.
struct Huffman {
  // count[0] is kept at zero, so unused symbols take no part in the walk.
  std::uint16_t count[kMaxBits + 1];
  // 320 slots hold the largest alphabet used here: 288 literal/length symbols.
  std::uint16_t symbol[320];
  // The number of symbols with a nonzero length, which also bounds the walk's index.
  std::uint32_t symbols;
  // Indexed by the next 9 stream bits, the first bit in bit 0.
  std::uint16_t fast_symbol[1 << kFastBits];
  std::uint8_t fast_length[1 << kFastBits];
};

// Symbols of equal length get consecutive codes in value order. offset[len] is where the first
// symbol of that length goes in symbol.
void build_huffman(Huffman& h, const std::uint8_t* lengths, int n) {
  std::memset(h.count, 0, sizeof h.count);
  for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
  h.count[0] = 0;
  std::uint16_t offset[kMaxBits + 2];
  offset[1] = 0;
  // Example: with count[1] = 1 and count[2] = 2, lengths 1, 2 and 3 start at offsets 0, 1 and 3.
  for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + h.count[len];
  h.symbols = offset[kMaxBits + 1];
  for (int s = 0; s < n; ++s) {
    // Symbols are placed in increasing value within each length, which is the canonical order.
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }

  // The same walk as the bit-by-bit decoder, over every pattern of the first kFastBits bits.
  for (std::uint32_t pattern = 0; pattern < (1u << kFastBits); ++pattern) {
    std::uint32_t code = 0, first = 0, index = 0;
    h.fast_length[pattern] = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      // Huffman codes arrive most significant bit first, so each new stream bit is shifted into
      // the low end of code.
      code |= (pattern >> (len - 1)) & 1;
      const std::uint32_t count = h.count[len];
      // first is the first code of this length. When code < first the unsigned difference wraps to
      // a large value, and the test fails.
      if (code - first < count) {
        const std::uint32_t at = index + (code - first);
        // An incomplete code can leave a match past the last symbol. Such patterns keep length 0,
        // and the walk then reports Fault::Code.
        if (at < h.symbols) {
          h.fast_symbol[pattern] = h.symbol[at];
          h.fast_length[pattern] = static_cast<std::uint8_t>(len);
        }
        break;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
  }
}

// Length symbol 257 + i copies kLengthBase[i] bytes plus kLengthExtra[i] extra bits. For example,
// symbol 265 has base 11 and 1 extra bit, giving 11 or 12.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbol i reaches kDistanceBase[i] plus kDistanceExtra[i] extra bits back. For example,
// symbol 4 has base 5 and 1 extra bit, giving 5 or 6.
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the stream least significant bit first through a 64-bit buffer, and appends to one output
// string across all blocks. That lets back references reach into earlier blocks.
class Inflater {
 public:
  Inflater(std::string_view in, std::uint64_t max_output)
      : in_(reinterpret_cast<const std::uint8_t*>(in.data())), size_(in.size()),
        max_output_(max_output) {}

  // Each block starts with a final flag bit, then a 2-bit type. Bytes after the final block are
  // ignored.
  Fault run(std::string& out) {
    out_ = &out;
    for (;;) {
      std::uint32_t final_block = 0, type = 0;
      if (Fault f = bits(1, final_block); f != Fault::None) return f;
      if (Fault f = bits(2, type); f != Fault::None) return f;
      Fault f = Fault::None;
      switch (type) {
        case 0: f = stored(); break;
        case 1: f = fixed(); break;
        case 2: f = dynamic(); break;
        // Type 3 is reserved.
        default: return Fault::BlockType;
      }
      if (f != Fault::None) return f;
      if (final_block) return Fault::None;
    }
  }

 private:
  void refill() {
    // Stops at 56 bits, so one more whole byte always fits in the 64-bit buffer.
    while (count_ <= 56 && pos_ < size_) {
      buffer_ |= static_cast<std::uint64_t>(in_[pos_++]) << count_;
      count_ += 8;
    }
  }

  // Takes n bits, low bit first, and reports Incomplete when the input ends first. With n = 0 it
  // gives 0 and reads nothing.
  Fault bits(int n, std::uint32_t& value) {
    while (count_ < n) {
      if (pos_ == size_) return Fault::Incomplete;
      buffer_ |= static_cast<std::uint64_t>(in_[pos_++]) << count_;
      count_ += 8;
    }
    value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    buffer_ >>= n;
    count_ -= n;
    return Fault::None;
  }

  Fault decode(const Huffman& h, std::uint32_t& symbol) {
    if (count_ < kFastBits) refill();
    // The table is used only when 9 bits are buffered. Near the end of input the walk runs
    // instead, so a short tail is reported as Incomplete rather than misread.
    if (count_ >= kFastBits) {
      const std::uint32_t pattern = static_cast<std::uint32_t>(buffer_ & ((1u << kFastBits) - 1));
      // Only len bits are consumed, and the rest of the pattern belongs to later symbols.
      const int len = h.fast_length[pattern];
      if (len != 0) {
        symbol = h.fast_symbol[pattern];
        buffer_ >>= len;
        count_ -= len;
        return Fault::None;
      }
    }
    // Walks the code lengths the same way build_huffman fills its table, one stream bit per
    // length.
    std::uint32_t code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      std::uint32_t bit = 0;
      if (Fault f = bits(1, bit); f != Fault::None) return f;
      code |= bit;
      const std::uint32_t count = h.count[len];
      if (code - first < count) {
        const std::uint32_t at = index + (code - first);
        if (at >= h.symbols) return Fault::Code;
        symbol = h.symbol[at];
        return Fault::None;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    // No code up to 15 bits matched.
    return Fault::Code;
  }

  Fault stored() {
    // Give back the whole bytes still held in the bit buffer, dropping the partial one.
    pos_ -= static_cast<std::size_t>(count_ / 8);
    // Dropping the partial byte aligns the input to a byte boundary, as stored blocks require.
    buffer_ = 0;
    count_ = 0;
    // Needs LEN and NLEN, two little-endian 16-bit values.
    if (size_ - pos_ < 4) return Fault::Incomplete;
    const std::uint32_t len = in_[pos_] | (in_[pos_ + 1] << 8);
    const std::uint32_t nlen = in_[pos_ + 2] | (in_[pos_ + 3] << 8);
    pos_ += 4;
    // NLEN must be the one's complement of LEN.
    if ((len ^ nlen) != 0xFFFF) return Fault::StoredLengths;
    if (size_ - pos_ < len) return Fault::Incomplete;
    // Output never exceeds max_output_, since every append is checked first, so this subtraction
    // cannot wrap.
    if (len > max_output_ - out_->size()) return Fault::TooLarge;
    out_->append(reinterpret_cast<const char*>(in_ + pos_), len);
    pos_ += len;
    return Fault::None;
  }

  // Decodes literal and length/distance pairs until the end-of-block symbol 256.
  Fault codes(const Huffman& lencode, const Huffman& distcode) {
    std::string& out = *out_;
    for (;;) {
      std::uint32_t symbol = 0;
      if (Fault f = decode(lencode, symbol); f != Fault::None) return f;
      if (symbol < 256) {
        if (out.size() >= max_output_) return Fault::TooLarge;
        out.push_back(static_cast<char>(symbol));
        continue;
      }
      if (symbol == 256) return Fault::None;
      symbol -= 257;
      // Symbols 286 and 287 exist in the fixed code but carry no length.
      if (symbol >= 29) return Fault::Code;
      std::uint32_t extra = 0;
      if (Fault f = bits(kLengthExtra[symbol], extra); f != Fault::None) return f;
      const std::size_t length = kLengthBase[symbol] + extra;

      if (Fault f = decode(distcode, symbol); f != Fault::None) return f;
      if (symbol >= 30) return Fault::Code;
      if (Fault f = bits(kDistanceExtra[symbol], extra); f != Fault::None) return f;
      const std::size_t distance = kDistanceBase[symbol] + extra;
      // A distance can reach into output from earlier blocks, but not before the first byte.
      if (distance > out.size()) return Fault::TooFarBack;
      if (length > max_output_ - out.size()) return Fault::TooLarge;

      const std::size_t start = out.size();
      out.resize(start + length);
      char* dest = out.data() + start;
      const char* from = dest - distance;
      // When the copy overlaps its source, it goes byte by byte so the bytes just written are
      // repeated. For example, distance 1 with length 5 repeats the last byte five times.
      if (distance >= length) {
        std::memcpy(dest, from, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) dest[i] = from[i];
      }
    }
  }

  Fault fixed() {
    // The fixed literal/length and distance codes are built once on the first fixed block.
    static const std::array<Huffman, 2> tables = [] {
      std::array<Huffman, 2> t;
      std::uint8_t lengths[288];
      for (int s = 0; s < 144; ++s) lengths[s] = 8;
      for (int s = 144; s < 256; ++s) lengths[s] = 9;
      for (int s = 256; s < 280; ++s) lengths[s] = 7;
      for (int s = 280; s < 288; ++s) lengths[s] = 8;
      build_huffman(t[0], lengths, 288);
      // Overwrites the first 30 entries with length 5 for the fixed distance code.
      for (int s = 0; s < 30; ++s) lengths[s] = 5;
      build_huffman(t[1], lengths, 30);
      return t;
    }();
    return codes(tables[0], tables[1]);
  }

  Fault dynamic() {
    // The order in which code-length code lengths are sent. Entries not sent stay zero.
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (Fault f = bits(5, hlit); f != Fault::None) return f;
    if (Fault f = bits(5, hdist); f != Fault::None) return f;
    if (Fault f = bits(4, hclen); f != Fault::None) return f;
    // HLIT gives 257 to 288 literal/length codes, HDIST 1 to 32 distance codes, and HCLEN 4 to 19
    // code-length codes.
    hlit += 257;
    hdist += 1;
    hclen += 4;

    std::uint8_t lengths[320] = {};
    for (std::uint32_t i = 0; i < hclen; ++i) {
      std::uint32_t len = 0;
      if (Fault f = bits(3, len); f != Fault::None) return f;
      lengths[kOrder[i]] = static_cast<std::uint8_t>(len);
    }
    // lencode_ holds the code-length code until it is rebuilt below as the literal/length code.
    build_huffman(lencode_, lengths, 19);

    const std::uint32_t total = hlit + hdist;
    std::uint32_t index = 0;
    // Clears the permuted code-length entries before the real lengths are read.
    std::memset(lengths, 0, sizeof lengths);
    while (index < total) {
      std::uint32_t symbol = 0;
      if (Fault f = decode(lencode_, symbol); f != Fault::None) return f;
      if (symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat = 0;
      // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first.
      if (symbol == 16) {
        if (index == 0) return Fault::Code;
        value = lengths[index - 1];
        if (Fault f = bits(2, repeat); f != Fault::None) return f;
        repeat += 3;
      } else if (symbol == 17) {
        // Symbol 17 writes 3 to 10 zeros.
        if (Fault f = bits(3, repeat); f != Fault::None) return f;
        repeat += 3;
      } else {
        // Symbol 18 writes 11 to 138 zeros.
        if (Fault f = bits(7, repeat); f != Fault::None) return f;
        repeat += 11;
      }
      // Repeats may cross from literal/length lengths into distance lengths, but they may not pass
      // the declared total.
      if (index + repeat > total) return Fault::Code;
      while (repeat-- > 0) lengths[index++] = value;
    }
    // The literal/length lengths and the distance lengths are read as one sequence and split at
    // hlit.
    build_huffman(lencode_, lengths, static_cast<int>(hlit));
    build_huffman(distcode_, lengths + hlit, static_cast<int>(hdist));
    return codes(lencode_, distcode_);
  }

  // The input is borrowed from the string_view given to the constructor and must outlive run.
  const std::uint8_t* in_;
  std::size_t size_;
  std::size_t pos_ = 0;
  // Holds count_ pending bits, where the next stream bit is bit 0.
  std::uint64_t buffer_ = 0;
  int count_ = 0;
  std::uint64_t max_output_;
  std::string* out_ = nullptr;
  Huffman lencode_;
  Huffman distcode_;
};

}  // namespace

// Output is limited only by max_output; expected_size only sets the reservation and is not checked
// against the result.
Result<std::string> inflate(std::string_view compressed, std::uint64_t expected_size,
                            std::uint64_t max_output) {
  // Reserve the expected size, but never more than the limit, the cap, or what the input could
  // possibly expand to (at most 258 bytes for every two bits).
  std::uint64_t reserve = std::min<std::uint64_t>(expected_size, kInflateMaxReserve);
  reserve = std::min<std::uint64_t>(reserve, max_output);
  // Example: 10 compressed bytes allow at most 10 × 1032 + 1024 = 11,344 bytes to be reserved.
  reserve = std::min<std::uint64_t>(reserve, static_cast<std::uint64_t>(compressed.size()) * 1032 + 1024);
  std::string out;
  out.reserve(static_cast<std::size_t>(reserve));
  Inflater inflater(compressed, max_output);
  Fault fault = inflater.run(out);
  // A fault gives an error and no partial output.
  if (fault != Fault::None) return Error{fault_text(fault)};
  return out;
}

// Uses the reflected polynomial 0xEDB88320, processing one byte per table lookup.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t;
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end, so empty data gives 0.
  std::uint32_t reg = 0xFFFFFFFFu;
  for (char c : data) reg = table[(reg ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (reg >> 8);
  return reg ^ 0xFFFFFFFFu;
}

}  // namespace kq::update
