// Installing the OBS plug-in shipped beside the program into OBS's plug-in folder: the library
// into bin/64bit, the locale files (one level) into data/locale, an older library directly in the
// plug-in's folder removed. Refused while OBS runs, and refused for a plug-in folder (or a folder
// or file inside it) that is a link or junction, so the copy never writes through one.
#pragma once

#include <filesystem>
#include <string>

namespace kq {

struct PluginInstallPaths {
  std::filesystem::path source_dir;   // the folder obs-plugin beside the program
  std::filesystem::path destination;  // the plug-in's folder in OBS's plug-in folder
  std::string library_file;           // "kq-streamer.dll" / "kq-streamer.so"
};

struct PluginInstallOutcome {
  bool ok = false;
  std::string msg;
};

// The paths of this system (program folder, obs_plugin_base, plugin_library_file).
PluginInstallPaths system_plugin_paths();

// Runs the installation. `obs_is_running` is asked first.
PluginInstallOutcome install_obs_plugin(const PluginInstallPaths& paths, bool obs_is_running);

inline constexpr const char* kCloseObsFirst =
    "Cierra OBS Studio antes de instalar o actualizar el plugin.";

}  // namespace kq
