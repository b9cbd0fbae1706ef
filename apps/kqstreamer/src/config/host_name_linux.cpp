/*
 * Reads the host name into a zeroed buffer with its last byte kept zero, refusing failure or empty
 * text.
 */
#include <unistd.h>

#include <cstring>

#include "config/host_name.h"
#include "kq/core/wide.h"

namespace kq {

std::optional<std::string> system_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return utf8_lossy(std::string(buffer, ::strnlen(buffer, sizeof buffer)));
}

}  // namespace kq
