#include "kq/result.h"

#include <cstdio>

#include "kq/os_error.h"

namespace kq {

Error make_error(std::string_view step, std::string_view detail) {
  std::string text(step);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Error{std::move(text)};
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty()) {
    char c = text.back();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  return text;
}

std::string os_error_text(int code) {
  std::string text = os_error_message(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

std::string last_os_error_text() { return os_error_text(last_os_error()); }

std::string hresult_text(std::uint32_t code, std::string_view message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string_view trimmed = trim_trailing_space(message);
  if (trimmed.empty()) return hex;
  std::string text(trimmed);
  text += " (";
  text += hex;
  text += ')';
  return text;
}

}  // namespace kq
