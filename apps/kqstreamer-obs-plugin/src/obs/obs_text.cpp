/*
 * Converts text at the OBS boundary. Incoming C strings are validated as UTF-8, with each invalid
 * stretch replaced. Outgoing strings are refused when they hold a NUL. Text can also be trimmed of
 * Unicode white space. valid_sequence is the single decoding step shared by utf8_lossy and
 * trim_unicode_space; decode is applied only to sequences it has accepted.
 */
#include "obs/obs_text.h"

#include <cstdint>

namespace kq {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at pos, or 0 with *bad set to the length of the maximal
// invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t* bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // Bytes below 0x80 are complete one-byte sequences.
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // The ranges choose how many continuation bytes follow. Lead bytes 0x80–0xC1 and 0xF5–0xFF fall
  // to the else branch and are replaced one byte at a time.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
    // ED, and code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of the text stops here; the bytes read so far form the invalid
    // part.
    if (pos + i >= s.size()) break;
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  if (i > need) return need + 1;
  *bad = i;
  return 0;
}

// The code point of a valid sequence.
char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    // The masks strip the length marker bits from the lead byte and the 10 prefix from each
    // continuation byte before the payload bits are joined.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = valid_sequence(bytes, pos, &bad);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append(kReplacement);
      // bad is at least 1 whenever len is 0, so the loop always moves forward.
      pos += bad;
    }
  }
  return out;
}

std::string text_from_obs(const char* text) {
  if (text == nullptr) return {};
  return utf8_lossy(text);
}

std::optional<std::string> text_for_obs(std::string_view text) {
  // An inner NUL would silently cut the text short once it is read as a C string on the OBS side.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = valid_sequence(text, start, &bad);
    // An invalid sequence ends the trimming just as a non-space character does.
    if (len == 0 || !is_white_space(decode(text.substr(start, len)))) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    std::size_t bad = 0;
    const std::size_t len = valid_sequence(text, lead, &bad);
    // The sequence found must end exactly at end; otherwise the tail is invalid or misaligned and
    // trimming stops.
    if (len != end - lead || !is_white_space(decode(text.substr(lead, len)))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace kq
