// Saving the data folder's files (config.json, channels.json, paired.json): the folder is
// created when missing, the text goes to a temporary file that is renamed over the target, and
// every file has its own lock, so concurrent saves never leave a mixed or half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "kq/core/files.h"
#include "kq/result.h"

namespace kq {

// The lock of one file, by its path; the same path always gives the same lock.
std::mutex& data_file_lock(const std::filesystem::path& path);

// Writes `text` as the file's whole new content, under the file's lock. A save that carries a
// generation (a number that grows with every change, taken where the change was made) is
// skipped when a later generation of the same file has been saved already, so the newest
// change is the one that stays.
Status save_data_file(const std::filesystem::path& path, std::string_view text,
                      FileAccess access = FileAccess::Default, std::uint64_t generation = 0);

// The same while the caller already holds data_file_lock(path).
Status save_data_file_locked(const std::filesystem::path& path, std::string_view text,
                             FileAccess access = FileAccess::Default);

// Removes what saves of an earlier run, ended in the middle of a save, left in `folder`: the
// temporary files of processes that no longer run (config.json's hold the PIN). Run at start.
void remove_stale_data_temporaries(const std::filesystem::path& folder);

// The name an unreadable file is kept under: the file name with ".bad" added.
std::filesystem::path bad_copy_path(const std::filesystem::path& path);

// Moves an unreadable file aside to bad_copy_path (an older copy is replaced), so that writing
// the defaults does not destroy what it held. Succeeds at once when the file does not exist.
Status keep_bad_copy(const std::filesystem::path& path);

}  // namespace kq
