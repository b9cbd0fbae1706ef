// Windows: the log-on task of the Task Scheduler. PowerShell and schtasks are taken from the
// system folder (run_hidden, run_powershell).
#include <optional>

#include "kq/core/autostart.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"

namespace kq {

namespace {

CommandOutput query_task() {
  return run_hidden("schtasks", {"/Query", "/TN", std::string(kAutostartName)});
}

}  // namespace

JsonValue autostart_enable() {
  std::optional<std::filesystem::path> self = exe_path();
  const std::string program = self ? path_to_utf8(*self) : std::string();
  const std::string folder = path_to_utf8(exe_dir());
  CommandOutput result =
      run_powershell({"-Command", autostart_task_script(program, folder, kAutostartName)});
  if (result.code == 0) return autostart_reply(true, autostart_enabled_text(kAutostartName));
  return autostart_reply(false, autostart_enable_failure_text(kAutostartName, result.output));
}

JsonValue autostart_disable() {
  CommandOutput deleted = run_hidden("schtasks", {"/Delete", "/TN", std::string(kAutostartName), "/F"});
  std::optional<int> query_code;
  if (deleted.code != 0) query_code = query_task().code;
  if (autostart_disable_succeeded(deleted.code, query_code)) {
    return autostart_reply(true, autostart_disabled_text(kAutostartName));
  }
  return autostart_reply(false, autostart_disable_failure_text(deleted.output));
}

JsonValue autostart_query() {
  JsonValue reply = JsonValue::object();
  reply.append_member("supported", true);
  reply.append_member("enabled", query_task().code == 0);
  reply.append_member("msg", "");
  return reply;
}

}  // namespace kq
