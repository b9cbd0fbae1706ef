/*
 * Gives every data file, by its lexically normalised path, one lasting lock and the highest save
 * generation written so far. save_data_file holds that lock, skips a save older than the one on
 * record, creates the parent folder and writes through write_file_replace; readers take the same
 * lock via data_file_lock.
 */
#include "config/data_file.h"

#include <map>
#include <memory>
#include <set>
#include <string>

#include "kq/core/paths.h"
#include "kq/core/process.h"

namespace kq {
namespace {

struct FileState {
  std::mutex lock;
  std::uint64_t saved_generation = 0;  // guarded by lock
};

// Entries are never removed and live behind unique_ptr, so the returned reference stays valid as
// the map grows.
FileState& file_state(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<FileState>> registry;
  // Normalising makes "a/./b.json" and "a/b.json" share one lock.
  const std::string key = path_to_utf8(path.lexically_normal());
  std::lock_guard<std::mutex> guard(registry_lock);
  std::unique_ptr<FileState>& state = registry[key];
  if (!state) state = std::make_unique<FileState>();
  return *state;
}

}  // namespace

std::mutex& data_file_lock(const std::filesystem::path& path) { return file_state(path).lock; }

Status save_data_file_locked(const std::filesystem::path& path, std::string_view text,
                             FileAccess access) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  return write_file_replace(path, text, access);
}

Status save_data_file(const std::filesystem::path& path, std::string_view text,
                      FileAccess access, std::uint64_t generation) {
  FileState& state = file_state(path);
  std::lock_guard<std::mutex> guard(state.lock);
  if (generation != 0) {
    // Only strictly older generations are dropped: with 5 saved, 4 is skipped and 5 again is
    // written; generation 0 bypasses the check.
    if (generation < state.saved_generation) return ok_status();
    state.saved_generation = generation;
  }
  return save_data_file_locked(path, text, access);
}

std::filesystem::path bad_copy_path(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  return bad;
}

Status keep_bad_copy(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    if (error) return make_error("exists", error.message());
    return ok_status();
  }
  return rename_replace(path, bad_copy_path(path));
}

void remove_stale_data_temporaries(const std::filesystem::path& folder) {
  const std::vector<ProcessEntry> processes = list_processes();
  std::set<unsigned long> running;
  for (const ProcessEntry& p : processes) running.insert(p.pid);
  // Without a list of processes only the files too old for any save are taken.
  (void)remove_stale_temporaries(folder, [&](unsigned long pid) { return processes.empty() || running.count(pid) != 0; });
}

}  // namespace kq
