/*
 * Implements files.h with Win32 calls on wide paths. Handle owns one handle and closes it at scope
 * end; close_now exposes CloseHandle's result. kShareAll lets reads and appends run while another
 * process replaces or deletes the file. write_file_replace writes a new temporary file, flushes
 * and closes it, then moves it over the target with bounded retries. remove_tree_no_follow walks
 * folders with FindFirstFileW and treats every reparse point as a leaf.
 */
#include <windows.h>

#include <string>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/os_error.h"

namespace kq {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close_now(); }
  HANDLE get() const { return handle_; }
  // Both INVALID_HANDLE_VALUE and null count as invalid, since Win32 calls report failure with
  // either.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool close_now() {
    bool ok = true;
    if (valid()) ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// last_os_error_text reads the thread's last error, so this must run right after the failing call,
// before another call can overwrite it.
Error last_error(const char* step) { return make_error(step, last_os_error_text()); }

Status write_all(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so data goes in pieces of at most 1 GiB (1 << 30); 3 GiB
    // takes three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) {
      return last_error("WriteFile");
    }
    done += wrote;
  }
  return ok_status();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("CreateFileW");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    // Success with 0 bytes read is end of file.
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_error("ReadFile");
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess /*access*/) {
  // A new file in the user's folders inherits the folder's access list, which already limits
  // it to the user, the system and administrators.
  const std::filesystem::path temp =
      temporary_sibling(path, static_cast<unsigned long>(GetCurrentProcessId()));
  // Share mode 0 keeps other opens out of the temporary file while it is written. CREATE_NEW fails
  // rather than overwrite an existing file of that name.
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("CreateFileW");
  Status status = write_all(file.get(), bytes);
  // The flush comes before the move, so the target's name never points at data not yet on disk.
  if (status && !FlushFileBuffers(file.get())) status = last_error("FlushFileBuffers");
  if (!file.close_now() && status) status = last_error("CloseHandle");
  if (status) {
    // While another process (or thread) has the target open, the replacement is refused for
    // that moment; try again for about two seconds before giving up.
    for (int attempt = 0;; ++attempt) {
      // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been written to disk.
      if (MoveFileExW(temp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        break;
      }
      DWORD code = GetLastError();
      // Only access-denied and sharing-violation errors are retried: up to 101 attempts with 20 ms
      // pauses, about 2 s in all. Any other error ends at once.
      if (attempt >= 100 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
        status = make_error("MoveFileExW", os_error_text(static_cast<int>(code)));
        break;
      }
      Sleep(20);
    }
  }
  // On any failure the temporary file is deleted, and the target keeps its old content.
  if (!status) DeleteFileW(temp.c_str());
  return status;
}

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA without write access puts every write at the end. OPEN_ALWAYS creates the
  // file when it is missing.
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("CreateFileW");
  return write_all(file.get(), bytes);
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return last_error("MoveFileExW");
  }
  return ok_status();
}

EntryKind entry_kind(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  // The reparse bit is tested before the folder bit, so a junction or folder link reports Link.
  // Anything else that exists is File, so Other never comes from here.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  return EntryKind::File;
}

Status remove_tree_no_follow(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Nothing there, or attributes that cannot be read, is a success.
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // DeleteFileW and RemoveDirectoryW refuse read-only entries, so that attribute is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  Status first;
  // Only real folders are descended; a folder reparse point is removed without listing what lies
  // below it.
  if (folder && !link) {
    WIN32_FIND_DATAW found{};
    // The "\*" pattern lists every entry, "." and ".." included, which the loop skips.
    std::wstring pattern = path.native() + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Status removed = remove_tree_no_follow(path / name);
        if (!removed && first) first = removed;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  // A folder link or junction is removed as a folder entry: RemoveDirectoryW never touches its
  // target.
  const BOOL done = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  // Keeps an earlier failure. An entry that is already gone counts as removed.
  if (!done && first) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      first = make_error("No se pudo borrar " + path_to_utf8(path), os_error_text(static_cast<int>(code)));
    }
  }
  return first;
}

}  // namespace kq
