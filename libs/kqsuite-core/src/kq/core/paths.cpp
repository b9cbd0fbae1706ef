/*
 * Finds and keeps the program's folders: the program folder is worked out once, and a data folder
 * registered once under a mutex takes the place of the program folder's "data". Also converts
 * between paths and UTF-8 and reads a file as JSON.
 */
#include "kq/core/paths.h"

#include <mutex>

#include "kq/core/files.h"
#include "kq/core/wide.h"

namespace kq {
namespace {

std::mutex& data_dir_lock() {
  static std::mutex lock;
  return lock;
}

// Set once by set_data_dir, guarded by data_dir_lock().
std::optional<std::filesystem::path>& registered_data_dir() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

}  // namespace

std::filesystem::path exe_dir() {
  // A static local is initialised once, even with several threads calling.
  static const std::filesystem::path folder = [] {
    std::optional<std::filesystem::path> path = exe_path();
    if (!path || !path->has_parent_path() || path->parent_path().empty()) {
      return std::filesystem::path(".");
    }
    return path->parent_path();
  }();
  return folder;
}

void set_data_dir(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(data_dir_lock());
  // Only the first registration is kept.
  if (!registered_data_dir()) registered_data_dir() = folder;
}

std::filesystem::path exe_data_dir() {
  {
    std::lock_guard<std::mutex> guard(data_dir_lock());
    // Copied while the lock is held.
    if (registered_data_dir()) return *registered_data_dir();
  }
  // The fallback is built outside the lock.
  return exe_dir() / "data";
}

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(to_wide(text));
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return from_wide(path.native());
#else
  return path.native();
#endif
}

std::optional<JsonValue> read_json_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  Result<JsonValue> value = parse_json(*bytes);
  if (!value) return std::nullopt;
  // Any read or parse failure gives nothing.
  return std::move(value).value();
}

}  // namespace kq
