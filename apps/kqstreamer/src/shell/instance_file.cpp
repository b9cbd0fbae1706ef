/*
 * Writes, reads and deletes the instance announcement file in the data folder. write_instance_file
 * stores this process's pid and port, instance_file_port reads the port back for a new start, and
 * remove_instance_file deletes the file only when its pid matches.
 */
#include "shell/instance_file.h"

#include <system_error>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/json.h"

namespace kq {

namespace {

std::optional<JsonValue> read_json(const std::filesystem::path& path) { return read_json_file(path); }

}  // namespace

std::string instance_file_text(std::uint32_t pid, std::uint16_t port) {
  JsonValue value = JsonValue::object();
  value.set("pid", JsonValue::from_u64(pid));
  value.set("port", JsonValue::from_u64(port));
  value.set("version", KQ_VERSION_TEXT);
  return to_json_compact(value);
}

void write_instance_file(const std::filesystem::path& data_dir, std::uint32_t pid, std::uint16_t port) {
  std::error_code ec;
  // The error code keeps a failure here from throwing, and the result of the write below is
  // discarded as well.
  std::filesystem::create_directories(data_dir, ec);
  (void)write_file_replace(data_dir / kInstanceFileName, instance_file_text(pid, port));
}

std::optional<std::uint16_t> instance_file_port(const std::filesystem::path& data_dir) {
  auto value = read_json(data_dir / kInstanceFileName);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* port = value->find("port");
  if (!port || !port->is_number() || !port->is_integer()) return std::nullopt;
  auto number = port->as_u64();
  if (!number) return std::nullopt;
  // A larger stored number wraps, so 74406 becomes 8870.
  return static_cast<std::uint16_t>(*number % 65536);
}

void remove_instance_file(const std::filesystem::path& data_dir, std::uint32_t pid) {
  auto path = data_dir / kInstanceFileName;
  auto value = read_json(path);
  if (!value || !value->is_object()) return;
  const JsonValue* stored = value->find("pid");
  if (!stored || !stored->is_number() || !stored->is_integer()) return;
  auto number = stored->as_u64();
  // A missing or non-integer pid also leaves the file where it is.
  if (!number || *number != pid) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace kq
