/*
 * Picks the data folder from the environment in order of precedence, skipping any variable that is
 * unset or empty. The last resort is the relative path "data", which resolves against the current
 * working directory.
 */
#include "shell/data_dir.h"

#include <cstdlib>

namespace kq {

std::filesystem::path shell_data_folder() {
  if (const char* set = std::getenv("KQS_DATA"); set && *set) return std::filesystem::path(set);
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    return std::filesystem::path(local) / "KQStreamer" / "data";
  }
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "KQStreamer" / "data";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "KQStreamer" / "data";
  }
#endif
  return std::filesystem::path("data");
}

}  // namespace kq
