// The program's folders and environment: where the running program lies, the data folder the
// application registers once, the per-user application-data folder, and environment variables
// read as UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

// An environment variable as UTF-8; nothing when it is unset or its value is not valid Unicode.
std::optional<std::string> get_env(std::string_view name);

// Full path of the running program file, or nothing when the system cannot say.
std::optional<std::filesystem::path> exe_path();

// The folder that holds the running program, found once on first use; "." when the program's
// path cannot be obtained or has no parent.
std::filesystem::path exe_dir();
inline std::filesystem::path program_dir() { return exe_dir(); }

// Registers the application's data folder once; the first call wins, later calls are ignored.
void set_data_dir(const std::filesystem::path& folder);

// The registered data folder, or exe_dir() / "data" while none is registered.
std::filesystem::path exe_data_dir();

// The per-user folder for application data: %LOCALAPPDATA% on Windows. On Linux LOCALAPPDATA
// when set, else $XDG_DATA_HOME (when absolute), else $HOME/.local/share. Nothing when none of
// them is available.
std::optional<std::filesystem::path> local_app_data_dir();

// A path from UTF-8 text, and back (no lossy code-page conversion on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The file's single JSON value (only space, tab, CR and LF may follow it), or nothing when the
// file is missing, unreadable, empty or not JSON.
std::optional<JsonValue> read_json_file(const std::filesystem::path& path);

}  // namespace kq
