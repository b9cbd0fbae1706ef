/*
 * Linux versions of the environment, data-folder and process-id helpers that data_files.cpp builds
 * on.
 */
#include <unistd.h>

#include <cstdlib>

#include "receive/data_files.h"
#include "kq/json.h"

namespace kq {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> local_app_data_base() {
  if (auto v = env_path("LOCALAPPDATA"); v && !v->empty()) return v;
  // XDG_DATA_HOME counts only when absolute, while LOCALAPPDATA and HOME need only be non-empty; a
  // relative XDG value falls through to HOME.
  if (auto v = env_path("XDG_DATA_HOME"); v && v->is_absolute()) return v;
  if (auto v = env_path("HOME"); v && !v->empty()) return *v / ".local" / "share";
  return std::nullopt;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

}  // namespace kq
