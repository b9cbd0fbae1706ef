// The files of the sender application on this computer that the plug-in reads: the
// paired-device store and the settings (for this computer's device id). Both lie in the
// application's data folder, found the way the application finds it: KQS_DATA when set (taken
// as it stands, even empty or relative), else %LOCALAPPDATA%\KQStreamer\data on Windows; on
// Linux under LOCALAPPDATA when set, else $XDG_DATA_HOME, else $HOME/.local/share. When no such
// folder is known the bare file names are used (relative to OBS's working folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kq {

// An environment variable as a path; nothing when it is unset or its value is not valid
// Unicode. An empty value is a value.
std::optional<std::filesystem::path> env_path(const char* name);

// The per-user application-data folder, or nothing when the environment names none.
std::optional<std::filesystem::path> local_app_data_base();

// The application's data folder, or nothing when the environment names none.
std::optional<std::filesystem::path> app_data_folder();

std::filesystem::path paired_store_path();
std::filesystem::path app_config_path();

// The whole file, or nothing when it is missing or unreadable. Reads at most max_bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = 4u << 20);

// This computer's device id, as the sender application stored it in its config.json; the
// sender that paired with this computer knows it by that id. Falls back to "obs-<pid>" when
// the settings cannot be read.
std::string local_device_id_from(const std::filesystem::path& config_path);

// The process id, for the fallback id.
unsigned long current_process_id();

}  // namespace kq
