#include "shell/instance_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "kq/json.h"

namespace kq {

namespace {

std::optional<JsonValue> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = parse_json(text.str());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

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
  std::filesystem::create_directories(data_dir, ec);
  auto target = data_dir / kInstanceFileName;
  auto temporary = data_dir / "instancia.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << instance_file_text(pid, port);
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temporary, ec);
      return;
    }
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

std::optional<std::uint16_t> instance_file_port(const std::filesystem::path& data_dir) {
  auto value = read_json(data_dir / kInstanceFileName);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* port = value->find("port");
  if (!port || !port->is_number() || !port->is_integer()) return std::nullopt;
  auto number = port->as_u64();
  if (!number) return std::nullopt;
  return static_cast<std::uint16_t>(*number % 65536);
}

void remove_instance_file(const std::filesystem::path& data_dir, std::uint32_t pid) {
  auto path = data_dir / kInstanceFileName;
  auto value = read_json(path);
  if (!value || !value->is_object()) return;
  const JsonValue* stored = value->find("pid");
  if (!stored || !stored->is_number() || !stored->is_integer()) return;
  auto number = stored->as_u64();
  if (!number || *number != pid) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace kq
