// Where OBS Studio and this program's OBS plug-in live on this system.
//   Windows: OBS in C:\Program Files\obs-studio, the plug-in machine-wide in
//            C:\ProgramData\obs-studio\plugins\kq-streamer (bin\64bit\kq-streamer.dll).
//   Linux:   OBS as /usr/bin/obs (or /usr/local/bin/obs), the plug-in where OBS loads a user's
//            plug-ins: $XDG_CONFIG_HOME (else ~/.config) /obs-studio/plugins/kq-streamer with
//            bin/64bit/kq-streamer.so and data/locale.
// The plug-in to install is shipped in the folder obs-plugin beside the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kq {

// "kq-streamer.dll" or "kq-streamer.so".
std::string_view plugin_library_file();

// The plug-in's folder in OBS's plug-in folder; nothing when it cannot be named (Linux without
// HOME).
std::optional<std::filesystem::path> obs_plugin_base();

// True for a running OBS: obs64.exe or obs32.exe (ASCII case ignored) on Windows, a process
// named "obs" on Linux.
bool is_running_obs_name(std::string_view exe);

// Files whose presence means OBS Studio is installed.
std::vector<std::filesystem::path> obs_program_markers();

// The plug-in's folder within `base` and the installed library in it.
inline std::filesystem::path plugin_library_dir(const std::filesystem::path& base) {
  return base / "bin" / "64bit";
}
inline std::filesystem::path plugin_locale_dir(const std::filesystem::path& base) {
  return base / "data" / "locale";
}

}  // namespace kq
