// The uninstall mode (--uninstall): confirmation, elevation, ending the program's other copies
// and its browser window, then removing the OBS plug-in folder, start at log-on, the firewall
// rule, the uninstall entry and shortcuts (Windows), the data folder and the program's files.
//
// Only what the package laid out or the program made is deleted, a file by its place and name;
// the folders the program makes and fills itself (the plug-in folder, the browser profiles and
// the updater's set-aside and unpacked trees) go whole, with whatever is in them; any other
// folder only once it is left empty: beside the program, its own file, the package's files (the
// build's list, which the package script gives) and the updater's entries in
// data/actualizacion; in the data folder, the program's entries (its updater work folder again
// only by the updater's entries); and the plug-in folder. Whatever else a user keeps there, a
// folder or file only named like one of the package's, stays, and so do the folders holding it.
// The data folder is taken as an absolute path with its links resolved (KQS_DATA may be empty,
// relative or a link). Drive roots and the system's and the user's known folders are never
// removed, nor a data folder named through a link, however the path is spelled (the link and its
// folder are the user's); links and junctions met inside are never followed: a link met is
// removed as a link, and a plug-in folder that is a link is left alone.
#pragma once

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/core/files.h"
#include "shell/command_line.h"
#include "update/package_files.h"

namespace kq {

struct UninstallFacts {
  std::filesystem::path data_folder;     // as the program names it: may be empty or relative
  std::filesystem::path current_folder;  // the working folder, which a relative data folder is in
  std::filesystem::path program_folder;
  std::string program_file;  // the running program's file name in program_folder
  // The package's files under program_folder, "/" between folders.
  std::vector<std::string_view> package_files{std::begin(kPackageFiles), std::end(kPackageFiles)};
  std::optional<std::filesystem::path> plugin_folder;
  std::vector<std::filesystem::path> protected_folders;
  bool ignore_case = false;  // Windows paths
};

struct UninstallPlan {
  std::vector<std::filesystem::path> remove;           // each as a whole; links not followed
  std::vector<std::filesystem::path> remove_if_empty;  // afterwards, in order, only when empty
  bool plugin_is_link = false;                         // the plug-in folder was left alone
};

// What the plan asks of the file system.
struct UninstallDisk {
  // What stands at a path, without following a final link.
  std::function<EntryKind(const std::filesystem::path&)> kind;
  // The names in a folder, sorted; nothing when the folder cannot be read.
  std::function<std::optional<std::vector<std::string>>(const std::filesystem::path&)> names;
  // An absolute path with the links on its way resolved, as far as the path exists.
  std::function<std::filesystem::path(const std::filesystem::path&)> real_path;
};

// What to delete, asking `disk` what stands where.
UninstallPlan plan_uninstall(const UninstallFacts& facts, const UninstallDisk& disk);

// The file system as it is (real_path from real_folder_path).
UninstallDisk system_uninstall_disk();

// The data folder as an absolute path: an empty one is the working folder (the program's files
// named relative to it land there), a relative one is taken from the working folder.
std::filesystem::path absolute_data_folder(const std::filesystem::path& data_folder,
                                           const std::filesystem::path& current_folder);

// True for a name the program keeps in its data folder: one of data_folder_entries(), the copy
// of an unreadable file kept aside ("<name>.bad"), or a save's temporary ("<name>.<pid>.<n>.tmp").
bool is_own_data_entry(std::string_view name, bool ignore_case);

// True for a name the updater keeps in its work folder ("actualizacion"): its state, manifest,
// result, installation record and log, the downloaded package (also while it arrives), the
// unpacked and the set-aside trees, the hand-off copy of the program, and their ".bad" copies
// and save temporaries.
bool is_update_work_entry(std::string_view name, bool ignore_case);

// The folder-name test: the folder's own name, lower-cased, contains "streamer".
bool streamer_folder_name(const std::filesystem::path& folder);

// True when `path` is a root, one of `protected_folders`, or a folder that holds one of them.
bool is_protected_path(const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& protected_folders, bool ignore_case);

// The entries the program keeps in its data folder: its settings, channels, pairings, instance
// file, logs, tray icon, updater work folder and the app window's browser profiles.
const std::vector<std::string>& data_folder_entries();

// Runs the uninstall mode and ends the process with exit code 0.
[[noreturn]] void run_uninstall(const CommandLineOptions& options);

// ---- What each system provides (uninstall_win.cpp, uninstall_linux.cpp) ----

// The user's answer to the confirmation question.
bool confirm_uninstall();
// The system's and the user's known folders.
std::vector<std::filesystem::path> known_folders();
// The program's file name as other copies run it (compared without ASCII case on Windows).
std::string_view program_process_name();
// The steps only Windows has: firewall rule, uninstall registry entry, shortcuts.
void remove_system_registrations();
// Deletes the plan's paths; what cannot go while the program runs (its own file on Windows)
// is left to a helper that waits for this process to end.
void carry_out(const UninstallPlan& plan, const std::filesystem::path& program_file_path);
// Whether this system's paths compare without letter case.
bool paths_ignore_case();
// An absolute path with the links and junctions on its way resolved, as far as it exists.
std::filesystem::path real_folder_path(const std::filesystem::path& path);

inline constexpr const char* kUninstallQuestion =
    "¿Quieres desinstalar KQ Streamer de esta computadora?\n\nSe quitarán el programa, el plugin de "
    "OBS Studio 33 (si está instalado), las reglas del firewall, el inicio automático y sus archivos.";
inline constexpr const char* kUninstallCaption = "Desinstalar KQ Streamer";

}  // namespace kq
