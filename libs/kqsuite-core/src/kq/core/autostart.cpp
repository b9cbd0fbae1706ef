/*
 * Builds the pieces of start-at-login support: a PowerShell script that registers a scheduled task
 * on Windows, an XDG autostart desktop entry and its folder elsewhere, the Spanish messages shown
 * to the user, and the JSON reply that carries them. Failure messages take the tool's output
 * through code-point helpers, which trim Unicode whitespace and cap the length without splitting a
 * character. autostart_disable_succeeded settles the removal outcome from the exit codes of a
 * delete and an optional follow-up query.
 */
#include "kq/core/autostart.h"

#include "kq/core/process.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

// Treats the controls 0x09–0x0D, the space, 0x85, 0xA0 and the Unicode space, line and paragraph
// separators as spaces.
bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The text's code points (invalid input read as U+FFFD).
std::u32string code_points(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  std::u32string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone surrogate is kept as its own value.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// Encodes each code point in 1 to 4 bytes chosen by its range: U+00E1 gives 0xC3 0xA1.
std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Empty input, or input made only of spaces, gives an empty result.
std::u32string trimmed(std::string_view text) {
  std::u32string points = code_points(text);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && is_space(points[begin])) ++begin;
  while (end > begin && is_space(points[end - 1])) --end;
  return points.substr(begin, end - begin);
}

}  // namespace

JsonValue autostart_reply(bool ok, std::string msg) {
  JsonValue reply = JsonValue::object();
  reply.append_member("ok", ok);
  reply.append_member("msg", std::move(msg));
  return reply;
}

// Every caller-supplied value is passed through powershell_literal. The task runs the program with
// --startup 20 seconds after the user logs on, at the highest run level, with no time limit, and
// ignores a start while one copy is running.
std::string autostart_task_script(std::string_view program, std::string_view folder,
                                  std::string_view task_name) {
  // The task's name goes into one literal and into the description inside another.
  const std::string name = powershell_literal(task_name);
  const std::string description =
      powershell_literal("Abre " + std::string(task_name) + " en la bandeja del sistema al iniciar sesion.");
  std::string script = "$a = New-ScheduledTaskAction -Execute ";
  script += powershell_literal(program);
  script += " -Argument '--startup' -WorkingDirectory ";
  script += powershell_literal(folder);
  script +=
      ";$t = New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME; $t.Delay = 'PT20S';"
      "$p = New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive -RunLevel Highest;"
      "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
      "-ExecutionTimeLimit ([TimeSpan]::Zero) -MultipleInstances IgnoreNew -StartWhenAvailable;"
      "Register-ScheduledTask -TaskName ";
  script += name;
  script += " -Action $a -Trigger $t -Principal $p -Settings $s -Description ";
  script += description;
  script += " -Force | Out-Null";
  return script;
}

std::string autostart_enabled_text(std::string_view task_name) {
  return std::string(task_name) + " se abrirá en la bandeja del sistema " + std::string(kAutostartMoment) + ".";
}

std::string autostart_disabled_text(std::string_view task_name) {
  return std::string(task_name) + " ya no se abrirá " + std::string(kAutostartMoment) + ".";
}

std::string autostart_enable_failure_text(std::string_view task_name, std::string_view output) {
  std::u32string detail = trimmed(output);
  // The cap counts code points, so cutting at 200 never splits a multi-byte character.
  if (detail.size() > 200) detail.resize(200);
#ifdef _WIN32
  return "No se pudo activar el inicio con Windows (requiere ejecutar " + std::string(task_name) +
         " como administrador). " + utf8_of(detail);
#else
  // The entry lives in the user's own configuration folder: no administrator is involved.
  return "No se pudo activar el inicio de " + std::string(task_name) + " " + std::string(kAutostartMoment) +
         ". " + utf8_of(detail);
#endif
}

std::string autostart_disable_failure_text(std::string_view output) {
#ifdef _WIN32
  return "No se pudo quitar el inicio con Windows: " + utf8_of(trimmed(output));
#else
  return "No se pudo quitar el inicio " + std::string(kAutostartMoment) + ": " + utf8_of(trimmed(output));
#endif
}

// A failed delete still counts as success when the follow-up query ran and failed, because the
// query fails once the task is gone. For example, delete 1 with query 1 gives true, and delete 1
// with query 0 gives false.
bool autostart_disable_succeeded(int delete_code, std::optional<int> query_code) {
  if (delete_code == 0) return true;
  if (delete_code == -1) return false;  // the tool could not be started: nothing was done
  if (!query_code) return false;
  // The query succeeds while the task exists; -1 means it could not run at all.
  return *query_code != 0 && *query_code != -1;
}

std::optional<std::filesystem::path> xdg_autostart_dir(std::optional<std::string> xdg_config_home,
                                                       std::optional<std::string> home) {
  // XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME/.config/autostart is used, and
  // with neither set, nothing is returned.
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    return std::filesystem::path(*xdg_config_home) / "autostart";
  }
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

std::string desktop_exec_quote(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted.push_back('\\');
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The Exec value is itself a string value: its backslashes are escaped once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::optional<std::string> xdg_autostart_entry(std::string_view program, std::string_view name) {
  // A newline, carriage return or NUL in the program would break the entry's line structure, so
  // such a path gives nothing.
  for (char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
  }
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=" + std::string(name) + "\n";
  entry += "Comment=Abre " + std::string(name) + " al iniciar sesion.\n";
  entry += "Exec=" + desktop_exec_quote(program) + " --startup\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-Delay=20\n";
  return entry;
}

}  // namespace kq
