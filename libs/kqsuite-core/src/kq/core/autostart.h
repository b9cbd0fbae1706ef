// Start at log-on. Windows: a scheduled task named after the application ("KQ Streamer") that
// starts the program with --startup 20 s after the user logs on, with the highest run level,
// created by a PowerShell script and deleted and queried with schtasks. Linux: an XDG autostart
// entry ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) whose Exec runs the program with
// --startup.
//
// Replies: autostart_enable and autostart_disable {"ok", "msg"}; autostart_query {"supported",
// "enabled", "msg"}. Each call blocks until its helper process has ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

inline constexpr std::string_view kAutostartName = "KQ Streamer";

// When the program starts by itself, as its texts say it: Windows starts it with the system,
// a Linux desktop with the user's session.
#ifdef _WIN32
inline constexpr std::string_view kAutostartMoment = "al iniciar Windows";
#else
inline constexpr std::string_view kAutostartMoment = "al iniciar sesión";
#endif

JsonValue autostart_enable();
JsonValue autostart_disable();
JsonValue autostart_query();

// ---- Pure helpers, the same on every platform ----

// {"ok": ok, "msg": msg}
JsonValue autostart_reply(bool ok, std::string msg);

// The one-line PowerShell script that registers (or replaces) the log-on task.
std::string autostart_task_script(std::string_view program, std::string_view folder,
                                  std::string_view task_name);

std::string autostart_enabled_text(std::string_view task_name);
std::string autostart_disabled_text(std::string_view task_name);
// The failure of switching on: the advice and at most 200 characters of the trimmed output.
std::string autostart_enable_failure_text(std::string_view task_name, std::string_view output);
// The failure of switching off: the trimmed output of the delete command.
std::string autostart_disable_failure_text(std::string_view output);

// Whether switching off succeeded, given the delete command's exit code and, when it failed,
// what a query then says: a task that is still there, or a query that could not even run
// (the tool missing or not starting), is a failure; only a task that is really gone counts as
// success.
bool autostart_disable_succeeded(int delete_code, std::optional<int> query_code);

// The XDG autostart entry's folder: $XDG_CONFIG_HOME/autostart when that is an absolute path,
// else $HOME/.config/autostart; nothing without either.
std::optional<std::filesystem::path> xdg_autostart_dir(std::optional<std::string> xdg_config_home,
                                                       std::optional<std::string> home);
inline constexpr std::string_view kXdgAutostartFile = "kq-streamer.desktop";

// The entry's text for the program at `program`, or nothing when the path cannot be written
// into an Exec line safely (a line break or a zero character in it).
std::optional<std::string> xdg_autostart_entry(std::string_view program, std::string_view name);

// One argument quoted for an Exec line by the desktop entry rules: inside double quotes,
// backslash, double quote, backquote and dollar are escaped with a backslash, "%" becomes
// "%%"; the backslashes are then escaped again as the entry's string values require.
std::string desktop_exec_quote(std::string_view argument);

}  // namespace kq
