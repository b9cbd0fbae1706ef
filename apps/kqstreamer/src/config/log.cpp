#include "config/log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "config/data_folder.h"
#include "kq/core/files.h"

namespace kq {
namespace {

std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
  out += buffer;
}

bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0xFEFF;
}

// Length of the well-formed UTF-8 sequence at `pos` and its code point, or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(pos);
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = b(pos + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return length;
}

}  // namespace

std::string format_log_line(const LocalTime& when, std::string_view text) {
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", when.year, when.month,
                when.day, when.hour, when.minute, when.second);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  return line;
}

void write_log(std::string_view text) {
  const std::filesystem::path folder = data_folder();
  const std::filesystem::path log = folder / kLogFileName;
  std::lock_guard<std::mutex> guard(log_lock());
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(log, size_error);
  if (!size_error && size > kLogSizeLimit) {
    (void)rename_replace(log, folder / kPreviousLogFileName);
  }
  (void)append_file(log, format_log_line(local_time_now(), text));
}

std::string log_safe(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (chars == max_chars) {
      out += "...";
      break;
    }
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(text, pos, cp);
    if (length == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
      pos += 1;
    } else if (cp == '\\') {
      out += "\\\\";
      pos += 1;
    } else if (needs_escape(cp)) {
      append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
      pos += length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
    ++chars;
  }
  return out;
}

}  // namespace kq
