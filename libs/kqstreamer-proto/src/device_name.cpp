#include "kq/proto/device_name.h"

#include "kq/proto/beacon.h"
#include "kq/proto/crypto.h"
#include "kq/unicode_text.h"

namespace kq {
namespace {

// Breaks between words: each run of them becomes one space.
bool is_word_break(char32_t c) { return c == '\t' || is_line_break(c); }

// Characters that show nothing or change how the others read: controls, format characters, and
// the letters and marks that draw nothing.
bool is_hidden(char32_t c) { return is_control_or_format(c) || is_invisible_letter_or_mark(c); }

}  // namespace

std::string clean_device_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  bool space_due = false;
  std::size_t marks = 0;  // marks kept on the last character kept
  for (std::size_t at = 0; at < name.size();) {
    // A stretch of bytes that is not UTF-8 reads as U+FFFD: kept, as the bytes it is.
    const Utf8Char c = decode_utf8_at(name, at);
    const std::string_view bytes = name.substr(at, c.length);
    at += bytes.size();
    if (is_word_break(c.code_point)) {
      space_due = true;
      continue;
    }
    if (is_hidden(c.code_point)) continue;
    if (space_due && !kept.empty() && kept.back() != ' ' && bytes != " ") {
      kept += ' ';
      marks = 0;
    }
    space_due = false;
    if (is_nonspacing_mark(c.code_point)) {
      if (marks == kMaxMarksOnOneCharacter) continue;
      ++marks;
    } else {
      marks = 0;
    }
    kept.append(bytes);
  }
  std::string_view text = trim_white_space(kept);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < kMaxDeviceNameChars; ++chars) {
    end += decode_utf8_at(text, end).length;
  }
  return std::string(trim_white_space(text.substr(0, end)));
}

void clean_beacon_names(DiscoveryBeacon& beacon) {
  beacon.name = clean_device_name(beacon.name);
  for (AudioChannelInfo& channel : beacon.channels) channel.name = clean_device_name(channel.name);
}

}  // namespace kq
