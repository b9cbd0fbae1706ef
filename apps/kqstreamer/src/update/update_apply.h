// The hand-off and the apply step. A running program cannot replace its own files, so the
// installation thread copies the program into the installation's data\actualizacion folder and
// starts the copy with --apply-update; the copy waits for the old process to end, moves the old
// entries into a backup folder, moves the new ones in, rolls everything back when a step fails,
// records the outcome in resultado.json and actualizacion.log, and starts the program again.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kq/json.h"
#include "kq/result.h"
#include "update/apply_request.h"
#include "update/update_files.h"

namespace kq {

inline constexpr const char* kApplyLogFileName = "actualizacion.log";
inline constexpr const char* kBackupFolderName = "respaldo";
inline constexpr const char* kUnpackFolderName = "nuevo";
// The record of the entries the installed package laid out, in the apply work folder:
// {"entries": [names]}.
inline constexpr const char* kInstalledEntriesFileName = "instalacion.json";

// The installation's own entries (names in its folder): those its record lists, or, without a
// usable record, the program file and the release package's entries.
std::vector<std::string> installation_entries(const std::filesystem::path& install_dir);

// Writes the record of the installation's own entries; failures are ignored.
void record_installation_entries(const std::filesystem::path& install_dir, const std::vector<std::string>& names);

// Copies the running program into <program folder>/data/actualizacion and starts the copy with
// the apply request; returns at once.
Status launch_update_helper(const std::filesystem::path& program_dir, const std::filesystem::path& new_dir,
                            const std::string& version, const std::string& current_version,
                            const std::filesystem::path& running_program);

// What the apply step does to the world, replaceable by tests.
struct ApplyEnv {
  std::function<double()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::uint32_t, std::chrono::milliseconds)> wait_process;
  std::function<MoveAttempt(const std::filesystem::path&, const std::filesystem::path&)> move_once;
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&,
                       const std::filesystem::path&)>
      start;
};
ApplyEnv system_apply_env();

// Runs the apply step and returns the UpdateResult it wrote.
JsonValue apply_update(const UpdateApplyRequest& request, const ApplyEnv& env);
inline JsonValue apply_update(const UpdateApplyRequest& request) {
  return apply_update(request, system_apply_env());
}

// Deletes the hand-off copy left in <program folder>/data/actualizacion once the apply step is
// over, unless it is the running program itself. While the copy is still running (Windows keeps a
// running program's file) it is tried again, `attempts` times `pause` apart. True when it is gone.
bool remove_hand_off_copy(const std::filesystem::path& program_dir, const std::filesystem::path& running_program,
                          int attempts, std::chrono::milliseconds pause);

// Appends "YYYY-MM-DD HH:MM:SS <text>\n"; failures are ignored.
void write_update_log(const std::filesystem::path& file, const std::string& text);

// Non-folder entries of the whole tree (links count as files and are not entered).
std::size_t count_files(const std::filesystem::path& folder);

// Entry names sorted by their UTF-8 bytes.
Result<std::vector<std::string>> list_dir_sorted(const std::filesystem::path& folder);

// Renames with up to 10 attempts 1 s apart while the entry is in use.
Status move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                       const ApplyEnv& env);

}  // namespace kq
