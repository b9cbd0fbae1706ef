#include <cerrno>
#include <cstring>

#include "kq/os_error.h"

namespace kq {

int last_os_error() { return errno; }

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(trim_trailing_space(message ? message : ""));
}

}  // namespace kq
