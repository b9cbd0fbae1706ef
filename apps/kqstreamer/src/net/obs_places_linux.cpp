/*
 * Gives the Linux answers for obs_places: the ".so" library name, a per-user plug-in folder taken
 * from the environment, a process-name match, and two fixed binary paths used as install markers.
 */
#include "kq/core/paths.h"
#include "net/obs_places.h"

namespace kq {

std::string_view plugin_library_file() { return "kq-streamer.so"; }

// XDG_CONFIG_HOME is used only when it is absolute. An empty or relative value falls back to HOME;
// for example, HOME=/home/u gives /home/u/.config/obs-studio/plugins/kq-streamer.
std::optional<std::filesystem::path> obs_plugin_base() {
  // OBS looks for a user's plug-ins in its configuration folder, which follows XDG_CONFIG_HOME.
  std::filesystem::path config;
  if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = get_env("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "obs-studio" / "plugins" / "kq-streamer";
}

// The match is exact and case-sensitive, so "OBS" or "obs-studio" do not count.
bool is_running_obs_name(std::string_view exe) { return exe == "obs"; }

std::vector<std::filesystem::path> obs_program_markers() {
  return {"/usr/bin/obs", "/usr/local/bin/obs"};
}

}  // namespace kq
