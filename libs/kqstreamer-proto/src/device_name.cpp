#include "kq/proto/device_name.h"

#include <algorithm>

#include "kq/proto/beacon.h"
#include "kq/proto/crypto.h"

namespace kq {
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

void clean_beacon_names(DiscoveryBeacon& beacon) {
  beacon.name = clean_device_name(beacon.name);
  for (AudioChannelInfo& channel : beacon.channels) channel.name = clean_device_name(channel.name);
}

}  // namespace kq
