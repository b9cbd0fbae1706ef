#include "config/log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "config/data_folder.h"
#include "kq/core/files.h"
#include "kq/proto/device_name.h"
#include "kq/unicode_text.h"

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
  std::size_t marks = 0;  // marks written as they are on the last character written as it is
  while (pos < text.size()) {
    if (chars == max_chars) {
      out += "...";
      break;
    }
    const Utf8Char c = decode_utf8_at(text, pos);
    const char32_t cp = c.code_point;
    const std::size_t length = c.length;
    if (!c.well_formed) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
      pos += 1;
    } else if (cp == '\\') {
      out += "\\\\";
      pos += 1;
      marks = 0;
    } else if (is_control_or_format(cp) || is_invisible_letter_or_mark(cp) ||
               (is_nonspacing_mark(cp) && marks == kMaxMarksOnOneCharacter)) {
      if (cp <= 0xFFFF) {
        append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
      } else {
        append_hex(out, "\\U", static_cast<unsigned>(cp), 8);
      }
      pos += length;
    } else {
      marks = is_nonspacing_mark(cp) ? marks + 1 : 0;
      out.append(text.substr(pos, length));
      pos += length;
    }
    ++chars;
  }
  return out;
}

}  // namespace kq
