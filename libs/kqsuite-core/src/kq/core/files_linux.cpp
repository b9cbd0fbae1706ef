/*
 * Implements the files.h operations on raw POSIX descriptors. Fd owns one descriptor and closes it
 * at scope end; close_now lets a caller see the close result first. write_all loops over partial
 * writes and EINTR. write_file_replace runs open-exclusive, optional fchmod, write, fsync, close
 * and rename in that order, stops at the first failure and then unlinks the temporary file.
 * remove_tree_no_follow relies on entry_kind's lstat, so links are unlinked and never descended.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/os_error.h"

namespace kq {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_now(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Sets fd_ to -1 after closing, so the destructor does not close the same number again after it
  // may have been reused by another open.
  int close_now() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes, const char* step) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked; the next pass resumes at done.
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return make_error(step, os_error_text(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return ok_status();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return make_error("open", os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // A return of 0 means end of file. A read interrupted by a signal is retried.
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error("read", os_error_text(errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          FileAccess access) {
  const std::filesystem::path temp = temporary_sibling(path, static_cast<unsigned long>(getpid()));
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  // O_EXCL makes open fail instead of reusing a file that already has this name, so a save never
  // writes into someone else's temporary file.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return make_error("open", os_error_text(errno));
  Status status = ok_status();
  // The umask can only clear bits from the open mode (0277 would leave 0400); fchmod sets exactly
  // owner read and write.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) {
    status = make_error("fchmod", os_error_text(errno));
  }
  if (status) status = write_all(fd.get(), bytes, "write");
  // fsync comes before rename, so the new name never points at data still unwritten after a crash.
  if (status && ::fsync(fd.get()) != 0) status = make_error("fsync", os_error_text(errno));
  // A close error is reported only when no earlier step failed.
  if (fd.close_now() != 0 && status) status = make_error("close", os_error_text(errno));
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) {
    status = make_error("rename", os_error_text(errno));
  }
  // Any failure, rename included, removes the temporary file; the target is untouched because
  // rename is the last step.
  if (!status) ::unlink(temp.c_str());
  return status;
}

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_APPEND places each write at the current end, even when other writers append at the same
  // time.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return make_error("open", os_error_text(errno));
  return write_all(fd.get(), bytes, "write");
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return make_error("rename", os_error_text(errno));
  return ok_status();
}

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

Status remove_tree_no_follow(const std::filesystem::path& path) {
  const EntryKind kind = entry_kind(path);
  if (kind == EntryKind::Missing) return {};
  if (kind != EntryKind::Folder) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return make_error("No se pudo borrar " + path_to_utf8(path), os_error_text(errno));
    }
    return {};
  }
  Status first;
  std::vector<std::string> names;
  // All names are collected and the stream closed before recursing, so deep trees do not keep one
  // open stream per level, and removals do not disturb readdir.
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    return make_error("No se pudo leer " + path_to_utf8(path), os_error_text(errno));
  }
  for (const std::string& name : names) {
    Status removed = remove_tree_no_follow(path / name);
    // Keeps only the first failure, but goes on with the remaining entries.
    if (!removed && first) first = removed;
  }
  // rmdir fails while entries could not be removed; that error is kept only when nothing failed
  // before.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first) {
    first = make_error("No se pudo borrar " + path_to_utf8(path), os_error_text(errno));
  }
  return first;
}

}  // namespace kq
