#include "config/identity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/host_name.h"
#include "config/log.h"
#include "kq/core/paths.h"
#include "kq/core/random.h"
#include "kq/proto/crypto.h"

namespace kq {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  Status status = fill_random(bytes.data(), bytes.size());
  if (!status) {
    write_log("Generador aleatorio del sistema no disponible: " + status.error_text());
    std::fprintf(stderr, "KQ Streamer: %s\n", status.error_text().c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace

std::string random_hex(std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::uint8_t byte : random_bytes(n)) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string pin_from_number(std::uint32_t number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(number % 10000u));
  return text;
}

std::string new_pin() {
  std::vector<std::uint8_t> b = random_bytes(4);
  const std::uint32_t number = static_cast<std::uint32_t>(b[0]) |
                               (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) |
                               (static_cast<std::uint32_t>(b[3]) << 24);
  return pin_from_number(number);
}

std::string default_device_name() {
  if (std::optional<std::string> name = get_env("COMPUTERNAME")) return *name;
  // Without COMPUTERNAME (Linux) the host name tells two computers apart.
  if (std::optional<std::string> name = system_host_name()) return *name;
  if (std::optional<std::string> name = get_env("HOSTNAME")) return *name;
  return "Mi-PC";
}

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool is_hidden_character(std::string_view c) {
  static constexpr std::string_view kBidiControls[] = {
      "\xD8\x9C",                                                            // U+061C
      "\xE2\x80\x8E", "\xE2\x80\x8F",                                        // U+200E, U+200F
      "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",  // U+202A..U+202E
      "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9",              // U+2066..U+2069
  };
  const auto first = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return first < 0x20 || first == 0x7F;
  if (c.size() == 2 && first == 0xC2 && static_cast<unsigned char>(c[1]) <= 0x9F) return true;  // C1
  for (std::string_view bidi : kBidiControls) {
    if (c == bidi) return true;
  }
  return false;
}

}  // namespace

std::string clean_device_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(name[at])), name.size() - at);
    const std::string_view c = name.substr(at, n);
    if (!is_hidden_character(c)) kept.append(c);
    at += n;
  }
  std::string_view text = trim_white_space(kept);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < kMaxDeviceNameChars; ++chars) {
    end += std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
  }
  return std::string(trim_white_space(text.substr(0, end)));
}

}  // namespace kq
