#include <unistd.h>

#include <cstdlib>

#include "data_files.h"
#include "kq/json.h"

namespace kq {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_base() {
  if (auto v = env_text("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  if (auto v = env_text("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".local" / "share";
  return std::nullopt;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

}  // namespace kq
