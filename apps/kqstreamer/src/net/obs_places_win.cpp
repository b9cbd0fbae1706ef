/*
 * Gives the Windows answers for obs_places: a fixed machine-wide plug-in folder, so the base is
 * never empty, the executable-name match from obs_link, and two files under Program Files as
 * install markers.
 */
#include "net/obs_link.h"
#include "net/obs_places.h"

namespace kq {

std::string_view plugin_library_file() { return "kq-streamer.dll"; }

std::optional<std::filesystem::path> obs_plugin_base() {
  return std::filesystem::path(L"C:\\ProgramData\\obs-studio\\plugins\\kq-streamer");
}

bool is_running_obs_name(std::string_view exe) { return is_obs_process_name(exe); }

std::vector<std::filesystem::path> obs_program_markers() {
  // obs_install_status ORs the markers, so either file alone counts as installed.
  return {std::filesystem::path(L"C:\\Program Files\\obs-studio\\bin\\64bit\\obs.dll"),
          std::filesystem::path(L"C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe")};
}

}  // namespace kq
