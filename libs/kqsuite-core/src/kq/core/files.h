// Whole-file reads, appends and replacements that never leave a half-written file behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kq/result.h"

namespace kq {

// Who may read a file that write_file_replace creates.
enum class FileAccess {
  Default,    // the system's default for new files
  OwnerOnly,  // readable and writable by its owner only (Linux mode 0600; Windows: default)
};

// The whole file's bytes. On Windows the file is opened shared for reading, writing and
// deletion, so a concurrent replacement of it is never blocked by this read.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so readers see either the old or the new content, never a mix. The folder must
// exist. On failure the temporary file is removed and `path` keeps its old content.
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access = FileAccess::Default);

// Appends `bytes` with one write to the file, creating it when missing (shared for reading,
// writing and deletion on Windows).
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing an existing `to`.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// What stands at a path, without following a final link.
enum class EntryKind {
  Missing,
  File,
  Folder,
  Link,  // a symbolic link, or on Windows any reparse point (junctions and links alike)
  Other,
};
EntryKind entry_kind(const std::filesystem::path& path);

// Removes what stands at `path`: a file, a link (the link itself, never what it points to) or a
// folder with everything below it, where links met inside are removed as links. Nothing at
// `path` is a success. Goes on after a failure and reports the first one.
Status remove_tree_no_follow(const std::filesystem::path& path);

// The temporary name write_file_replace uses beside `path`: unique within this process (a
// counter) and among processes (the process id).
std::filesystem::path temporary_sibling(const std::filesystem::path& path, unsigned long pid);

// The process id in a file name that temporary_sibling made ("<name>.<pid>.<n>.tmp"), or
// nothing for any other name.
std::optional<unsigned long> temporary_sibling_pid(std::string_view file_name);

// Removes the temporary files that write_file_replace left in `folder` (not below it) when its
// process ended in the middle of a save: those whose process is not `running`, and those older
// than `max_age` (no save takes that long; the process id may belong to another program by
// now). Links are never followed. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::function<bool(unsigned long)>& running,
                                     std::chrono::seconds max_age = std::chrono::minutes(10));

}  // namespace kq
