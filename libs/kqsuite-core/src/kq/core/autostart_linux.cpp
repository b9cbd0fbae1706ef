// Linux: an XDG autostart entry that desktop sessions run at log-on.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "kq/core/autostart.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/os_error.h"

namespace kq {

namespace {

std::optional<std::filesystem::path> entry_path() {
  auto dir = xdg_autostart_dir(get_env("XDG_CONFIG_HOME"), get_env("HOME"));
  if (!dir) return std::nullopt;
  return *dir / kXdgAutostartFile;
}

// True when something (a file, a link, anything) stands at the entry's place.
bool entry_present(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

JsonValue autostart_enable() {
  auto path = entry_path();
  if (!path) return autostart_reply(false, autostart_enable_failure_text(kAutostartName, "HOME no está definido"));
  std::optional<std::filesystem::path> self = exe_path();
  if (!self) return autostart_reply(false, autostart_enable_failure_text(kAutostartName, "ruta del programa desconocida"));
  auto entry = xdg_autostart_entry(path_to_utf8(*self), kAutostartName);
  if (!entry) return autostart_reply(false, autostart_enable_failure_text(kAutostartName, "ruta del programa no válida"));
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    return autostart_reply(false, autostart_enable_failure_text(kAutostartName, os_error_text(error.value())));
  }
  Status written = write_file_replace(*path, *entry);
  if (!written) return autostart_reply(false, autostart_enable_failure_text(kAutostartName, written.error_text()));
  return autostart_reply(true, autostart_enabled_text(kAutostartName));
}

JsonValue autostart_disable() {
  auto path = entry_path();
  if (path && entry_present(*path) && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return autostart_reply(false, autostart_disable_failure_text(last_os_error_text()));
  }
  return autostart_reply(true, autostart_disabled_text(kAutostartName));
}

JsonValue autostart_query() {
  auto path = entry_path();
  JsonValue reply = JsonValue::object();
  reply.append_member("supported", true);
  reply.append_member("enabled", path.has_value() && entry_present(*path));
  reply.append_member("msg", "");
  return reply;
}

}  // namespace kq
