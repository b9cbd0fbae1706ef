// Helper processes run without a window, with their output captured, and the process helpers
// the suite's programs share: list and end processes, restart elevated, the end-of-uninstall
// message.
//
// On Windows a program named without a folder ("powershell", "schtasks", "netsh", "reg") is
// taken from the system folder only, never from the program's own folder or the PATH, so a
// file planted beside the program or early in the PATH is never run in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq {

// The result of a hidden helper process.
struct CommandOutput {
  // The exit code (the 32-bit value read as signed), or -1 when the process could not be
  // started or had to be ended after its time-out. Only 0 means success.
  std::int32_t code = -1;
  // Standard output followed directly by standard error, each decoded as UTF-8 with invalid
  // sequences replaced by U+FFFD. When the process could not be started: the system's message
  // and " (os error N)".
  std::string output;
  // The process outlived its time-out and was ended together with the processes it started.
  bool timed_out = false;
};

// How long a helper process may run before it is ended.
inline constexpr std::chrono::milliseconds kHelperTimeout{60000};

// Runs `program` with `args`, without a window, with empty standard input; waits until it ends
// (at most `timeout`) and returns its exit code and output. Never blocks on a child's full
// pipe: both output streams are drained while it runs.
CommandOutput run_hidden(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kHelperTimeout);

// run_hidden of PowerShell with "-NoProfile", "-ExecutionPolicy", "Bypass" and then `args`
// (passed through powershell_utf8_args, so the output is read as UTF-8).
// (On Linux the program is "pwsh" from the PATH; without it the call reports the start
// failure.)
CommandOutput run_powershell(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = kHelperTimeout);

// True when the program runs with administrator rights (Linux: as root).
bool running_as_admin();

// One process of a snapshot.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe;  // executable file name, without folder
};

// The running processes in the system's order; empty when no snapshot can be taken.
std::vector<ProcessEntry> list_processes();

// Ends the process (exit code 0 on Windows, SIGKILL on Linux); does nothing when it cannot be
// opened or the id names no single process.
void terminate_process(std::uint32_t pid);

// Starts the running program again with administrator rights ("runas"), the given arguments
// and the program folder as working folder; true when the system accepted the request. Always
// false on Linux.
bool relaunch_elevated(const std::vector<std::string>& args);

// The information box that ends a successful uninstall; returns when the user closes it.
void show_uninstalled_message();

inline constexpr std::string_view kUninstalledText =
    "KQ Streamer se desinstaló correctamente de esta computadora.";
inline constexpr std::string_view kUninstalledCaption = "Desinstalar KQ Streamer";

// ---- Pure helpers, the same on every platform ----

// The Windows command line for `program` and `args`, by the convention CommandLineToArgvW
// reverses: the program in double quotes; an argument that is empty or holds a space or tab in
// double quotes; a double quote as \"; backslashes doubled where they come before a double
// quote or the closing quote. Fails for a zero character anywhere or a double quote in the
// program name.
Result<std::string> windows_command_line(std::string_view program,
                                         const std::vector<std::string>& args);

// The parameter text of an elevated restart: each argument in double quotes followed by one
// space, with the white space at both ends of the whole removed.
std::string elevated_parameters(const std::vector<std::string>& args);

// A PowerShell single-quoted literal, quotes included: every single quote character (' and the
// typographic U+2018 to U+201B, which PowerShell also takes as quotes) is doubled.
std::string powershell_literal(std::string_view text);

// The arguments with the script after "-Command" preceded by a statement that makes PowerShell
// write its output as UTF-8 (Windows PowerShell otherwise writes redirected output in the
// console's code page, which garbles every non-ASCII text).
std::vector<std::string> powershell_utf8_args(const std::vector<std::string>& args);

inline constexpr std::string_view kPowerShellUtf8Prefix =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

// The captured output as CommandOutput keeps it: both streams decoded, standard output first.
std::string join_command_output(std::string_view out, std::string_view err);

// The text added to the output of a process that was ended after its time-out.
std::string timeout_text(std::chrono::milliseconds timeout);

}  // namespace kq
