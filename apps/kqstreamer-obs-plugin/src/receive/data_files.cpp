/*
 * Locates the sender application's data files and reads them with a size cap. in_data_folder joins
 * a file name to app_data_folder, or uses the bare name when there is none. read_small_file reads
 * in 8 KiB chunks. local_device_id_from parses the config through it.
 */
#include "receive/data_files.h"

#include <fstream>

#include "kq/json.h"

namespace kq {
namespace {

std::filesystem::path in_data_folder(const char* file) {
  if (auto folder = app_data_folder()) return *folder / file;
  return std::filesystem::path(file);
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() {
  if (auto value = env_path("KQS_DATA")) return *value;
  if (auto base = local_app_data_base()) return *base / "KQStreamer" / "data";
  return std::nullopt;
}

std::filesystem::path paired_store_path() { return in_data_folder("paired.json"); }
std::filesystem::path app_config_path() { return in_data_folder("config.json"); }

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    // The check runs before appending, so a file of exactly max_bytes is kept and one byte more
    // yields nothing.
    if (data.size() + static_cast<std::size_t>(got) > max_bytes) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  // bad() separates a real read error from the eof and fail bits that the final short read leaves
  // set.
  if (in.bad()) return std::nullopt;
  return data;
}

std::string local_device_id_from(const std::filesystem::path& config_path) {
  if (auto text = read_small_file(config_path)) {
    if (auto json = parse_json(*text); json.ok() && json->is_object()) {
      if (const JsonValue* id = json->find("device_id"); id != nullptr && id->is_string() && !id->as_string().empty()) {
        return id->as_string();
      }
    }
  }
  // A missing file, bad JSON, a non-object, or a missing, non-string or empty device_id all end
  // here; e.g. pid 4242 gives "obs-4242".
  return "obs-" + std::to_string(current_process_id());
}

}  // namespace kq
