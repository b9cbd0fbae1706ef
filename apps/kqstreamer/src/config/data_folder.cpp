/*
 * Picks the data folder from KQS_DATA, then the per-user application-data folder, then
 * exe_data_dir, and reads JSON files through read_json_file.
 */
#include "config/data_folder.h"

#include "kq/core/paths.h"

namespace kq {

std::filesystem::path data_folder() {
  if (std::optional<std::string> value = get_env("KQS_DATA")) return path_from_utf8(*value);
  if (std::optional<std::filesystem::path> base = local_app_data_dir()) {
    return *base / "KQStreamer" / "data";
  }
  return exe_data_dir();
}

std::optional<JsonValue> load_json_file(const std::filesystem::path& path) {
  return read_json_file(path);
}

}  // namespace kq
