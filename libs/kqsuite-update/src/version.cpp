// Version and hexadecimal parsing over Unicode code points.
#include "kq/update/version.h"

#include <algorithm>

namespace kq::update {
namespace {

// Returned for undecodable input; it lies above 0x10FFFF, so no digit, space or hex test below
// accepts it, and any parse that meets it fails.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at pos; an invalid byte reads as one kInvalid code point.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalid;
  }
  // The sequence needs extra bytes after pos; on every failure pos moves by one byte only, so the
  // next byte is tried again as a lead byte.
  if (pos + static_cast<std::size_t>(extra) >= text.size()) {
    ++pos;
    return kInvalid;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = byte(pos + static_cast<std::size_t>(i));
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kInvalid;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalid;
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out += next_code_point(text, pos);
  return out;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Removes Unicode White_Space from both ends, so a no-break space around a version is dropped as
// well.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_unicode_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a decimal digit, or -1.
int digit_value(char32_t c) {
  // Each entry starts a run of ten consecutive code points read as 0 to 9, so digits from every
  // listed run are accepted, not only ASCII ones.
  static constexpr char32_t kZeros[] = {0x30,   0x660,  0x6F0,  0x7C0,  0x966,  0x9E6,
                                        0xA66,  0xAE6,  0xB66,  0xBE6,  0xC66,  0xCE6,
                                        0xD66,  0xDE6,  0xE50,  0xED0,  0xF20,  0x1040,
                                        0x1090, 0x17E0, 0x1810, 0xFF10};
  for (char32_t zero : kZeros) {
    if (c >= zero && c <= zero + 9) return static_cast<int>(c - zero);
  }
  return -1;
}

// Allows one optional sign after trimming, then digits with single underscores between them: "
// -1_000 " gives -1000, while "", "+", "1_", "_1" and "1__2" give nullopt.
std::optional<VersionNumber> parse_piece(std::u32string_view piece) {
  piece = trim(piece);
  bool negative = false;
  if (!piece.empty() && (piece.front() == U'+' || piece.front() == U'-')) {
    negative = piece.front() == U'-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  // Magnitudes above 2^127 - 1 are refused.
  constexpr VersionMagnitude kMax = (static_cast<VersionMagnitude>(1) << 127) - 1;
  VersionMagnitude value = 0;
  bool previous_was_digit = false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char32_t c = piece[i];
    if (c == U'_') {
      // One underscore, only between two digits.
      if (!previous_was_digit || i + 1 == piece.size() || digit_value(piece[i + 1]) < 0) {
        return std::nullopt;
      }
      previous_was_digit = false;
      continue;
    }
    const int digit = digit_value(c);
    if (digit < 0) return std::nullopt;
    // Checked before the multiplication, which would otherwise wrap past 2^128.
    if (value > (kMax - static_cast<unsigned>(digit)) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(digit);
    previous_was_digit = true;
  }
  const auto signed_value = static_cast<VersionNumber>(value);
  return negative ? -signed_value : signed_value;
}

bool is_hex_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

}  // namespace

// After trimming and dropping any leading 'v's, each '.'-separated piece must parse: "v1.2_0"
// gives {1, 20}; one empty or bad piece, as in "1..2" or "1.", makes the whole result Version{0}.
Version parse_version(std::string_view text) {
  const std::u32string all = code_points(text);
  std::u32string_view rest = trim(all);
  while (!rest.empty() && rest.front() == U'v') rest.remove_prefix(1);

  Version version;
  for (;;) {
    const std::size_t dot = rest.find(U'.');
    std::optional<VersionNumber> value = parse_piece(rest.substr(0, dot));
    if (!value) return Version{0};
    version.push_back(*value);
    if (dot == std::u32string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

// Compares element by element, then by length, so {1,2} < {1,2,0} and {1,10} > {1,9}.
int compare_versions(const Version& a, const Version& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

// Whitespace is skipped only where a pair would start, and a pair must be two adjacent hex digits.
// Positions count code points: "a b" fails at 1, "abc" at 3.
Result<std::string> hex_bytes(std::u32string_view all) {
  const auto fail = [](std::size_t position) {
    return Error{"non-hexadecimal number found in fromhex() arg at position " +
                 std::to_string(position)};
  };
  std::string out;
  std::size_t i = 0;
  while (i < all.size()) {
    if (is_hex_space(all[i])) {
      ++i;
      continue;
    }
    const int high = hex_value(all[i]);
    if (high < 0) return fail(i);
    if (i + 1 >= all.size()) return fail(i + 1);
    const int low = hex_value(all[i + 1]);
    if (low < 0) return fail(i + 1);
    // Each pair forms one byte: "ab" gives 10 * 16 + 11 = 171.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

// Only the five ASCII hex spaces are skipped here, unlike parse_public_key_hex, which first trims
// Unicode whitespace.
Result<std::string> from_hex(std::string_view text) { return hex_bytes(code_points(text)); }

std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text) {
  const std::u32string all = code_points(text);
  Result<std::string> bytes = hex_bytes(trim(all));
  // Exactly 32 bytes, that is 64 hex digits, are required; shorter, longer or invalid text gives
  // nullopt.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace kq::update
