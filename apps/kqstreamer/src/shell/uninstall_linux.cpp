// Linux: the question on the terminal (no terminal, no uninstall without --yes), the usual
// system and home folders as known folders, everything deleted by this process (a running
// program's own file can be unlinked).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "kq/core/paths.h"
#include "shell/uninstall.h"

namespace kq {

// Standard input must be a terminal, so a piped or unattended run gets no as its answer. One line
// is read, and end of input counts as no. The answer must match exactly: "S" and "sí" pass, but "
// s" or "SI" do not.
bool confirm_uninstall() {
  if (!::isatty(STDIN_FILENO)) return false;
  std::printf("%s\n%s [s/N] ", kUninstallCaption, kUninstallQuestion);
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "s" || answer == "S" || answer == "si" || answer == "sí" || answer == "y" || answer == "yes";
}

// The list starts with fixed system roots. Then come HOME and its common subfolders, under both
// English and Spanish names. Last are the XDG and TMPDIR variables that hold an absolute path.
// Relative values are skipped and duplicates stay.
std::vector<std::filesystem::path> known_folders() {
  std::vector<std::filesystem::path> folders = {"/",     "/home", "/root", "/usr", "/etc", "/var",
                                                "/tmp",  "/opt",  "/bin",  "/lib", "/srv", "/media",
                                                "/mnt",  "/boot", "/dev",  "/proc", "/sys", "/run"};
  if (auto home = get_env("HOME"); home && !home->empty()) {
    const std::filesystem::path h = *home;
    for (const char* sub : {"", ".config", ".local", ".local/share", "Desktop", "Documents", "Downloads",
                            "Escritorio", "Documentos", "Descargas", "Music", "Pictures", "Videos"}) {
      // An empty sub-name stands for HOME itself, because h / "" would give HOME with a trailing
      // separator.
      folders.push_back(*sub ? h / sub : h);
    }
  }
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (auto value = get_env(variable); value && !value->empty() && value->front() == '/') folders.push_back(*value);
  }
  return folders;
}

std::string_view program_process_name() { return "KQStreamer"; }

bool paths_ignore_case() { return false; }

// Links in the part of the path that exists are resolved. If that fails or yields nothing, the
// absolute path is used, lexically normalized. If even that fails, the input comes back unchanged.
std::filesystem::path real_folder_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  if (!error && !real.empty()) return real;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.lexically_normal();
}

// Nothing is registered with the system here, so nothing needs undoing.
void remove_system_registrations() {}

void carry_out(const UninstallPlan& plan, const std::filesystem::path& /*program_file_path*/) {
  for (const auto& path : plan.remove) {
    Status removed = remove_tree_no_follow(path);
    (void)removed;
  }
  // rmdir refuses a folder that is not empty. A folder emptied by the removals above therefore
  // goes, and one still holding other content stays. A parent listed before its child stays as
  // well.
  for (const auto& folder : plan.remove_if_empty) ::rmdir(folder.c_str());  // fails when not empty
}

}  // namespace kq
