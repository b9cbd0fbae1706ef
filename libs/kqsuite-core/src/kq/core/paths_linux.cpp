/*
 * The Linux environment: variables are kept only when valid UTF-8, the program path comes from
 * /proc/self/exe, and the per-user data folder is LOCALAPPDATA, then an absolute XDG_DATA_HOME,
 * then HOME/.local/share.
 */
#include <unistd.h>

#include <cstdlib>

#include "kq/core/paths.h"

namespace kq {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> exe_path() {
  std::string buffer(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink gives no terminator and cuts silently, so a length that fills the buffer is taken as
  // cut off and gives nothing.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(buffer);
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto value = get_env("LOCALAPPDATA")) return std::filesystem::path(*value);
  if (auto value = get_env("XDG_DATA_HOME"); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace kq
