/*
 * Linux side of the updater's file and process helpers. Deletion walks folders through open
 * directory descriptors with fstatat and openat without following links, so a link is unlinked,
 * never entered. Private folders and part files are made owner-only, and folders are checked for
 * type and owner. The program copy goes through a synced temporary sibling and a rename. Waiting
 * uses a pidfd with poll, and starting uses posix_spawn in a new session.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kq/core/files.h"
#include "kq/os_error.h"
#include "update/update_files.h"
#include "update/update_state.h"

extern char** environ;

namespace kq {

namespace {

Error errno_error(int code) { return Error{os_error_text(code)}; }

// Deletes `name` inside the open folder `dir`, descending into real folders only.
Status remove_at(int dir, const char* name, int depth) {
  // Looks at the entry itself, not a link's target; an entry already gone counts as removed.
  struct stat info {};
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ok_status() : Status(errno_error(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno_error(errno);
    return ok_status();
  }
  // Recursion past 64 levels stops with an error.
  if (depth > 64) return Error{"carpeta demasiado profunda para borrarla"};
  // O_NOFOLLOW fails the open if a link replaced the entry after the fstatat.
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  DIR* listing = fdopendir(fd);
  // On failure fdopendir leaves fd open, so it is closed here; on success closedir closes it.
  if (!listing) {
    int code = errno;
    ::close(fd);
    return errno_error(code);
  }
  Status status;
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Status one = remove_at(dirfd(listing), entry->d_name, depth + 1);
    // The first failure is kept, but the walk goes on deleting the rest.
    if (!one && status) status = one;
  }
  closedir(listing);
  if (!status) return status;
  // The folder is removed only once all its content is; ENOENT means it is already gone.
  if (unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno_error(errno);
  return ok_status();
}

}  // namespace

Status make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // Parents get default modes and their errors are ignored; only the last folder is made private.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
  struct stat info {};
  // lstat refuses a link at the name (ENOTDIR), and EPERM refuses a folder owned by another user;
  // other mode bits are then reset to 0700.
  if (::lstat(folder.c_str(), &info) != 0) return errno_error(errno);
  if (!S_ISDIR(info.st_mode)) return errno_error(ENOTDIR);
  if (info.st_uid != ::geteuid()) return errno_error(EPERM);
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno_error(errno);
  return ok_status();
}

Result<PartFile> PartFile::create(const std::filesystem::path& path) {
  ::unlink(path.c_str());  // a link or another user's file at the name is replaced, not followed
  // O_EXCL with O_NOFOLLOW fails instead of writing into anything that reappears at the name after
  // the unlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  return PartFile(fd);
}

PartFile::PartFile(PartFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PartFile::~PartFile() { close(); }

void PartFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Status PartFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (wrote == 0) return Error{"failed to write whole buffer"};
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok_status();
}

Status remove_tree(const std::filesystem::path& path) {
  // A bare name uses the current folder, and a missing parent counts as already removed.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT ? ok_status() : Status(errno_error(errno));
  Status status = remove_at(dir, path.filename().c_str(), 0);
  ::close(dir);
  return status;
}

Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return bytes.error();
  // The temporary name carries this process's id; any leftover is unlinked before the exclusive
  // create.
  const auto temp = temporary_sibling(to, static_cast<unsigned long>(::getpid()));
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return errno_error(errno);
  std::string_view rest = *bytes;
  int code = 0;
  while (!rest.empty() && code == 0) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A zero-byte write becomes EIO, so the loop cannot spin.
    if (wrote <= 0) code = wrote < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Each step runs only if the earlier ones succeeded. fsync comes before the rename so no partly
  // written file takes the final name, and any failure unlinks the temporary file.
  if (code == 0 && ::fchmod(fd, 0700) != 0) code = errno;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), to.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return errno_error(code);
  }
  return ok_status();
}

MoveAttempt move_entry_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  MoveAttempt attempt;
  if (::rename(from.c_str(), to.c_str()) == 0) {
    attempt.ok = true;
    return attempt;
  }
  const int code = errno;
  // Only EBUSY and ETXTBSY are marked worth another attempt.
  attempt.in_use = code == EBUSY || code == ETXTBSY;
  attempt.error = os_error_text(code);
  return attempt;
}

void wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
  // When no pidfd can be opened, e.g. for a process already gone, no wait happens.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  pollfd wait{fd, POLLIN, 0};
  // An interrupted poll starts over with the full limit; a timeout or other error ends the wait.
  while (::poll(&wait, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard streams go to /dev/null and it starts in working_dir; the chdir action is
  // a glibc extension.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session detaches the child from this process's terminal and group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // The path is used as given, without a PATH search; posix_spawn returns the error number instead
  // of setting errno.
  int code = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return errno_error(code);
  return ok_status();
}

Status make_program_runnable(const std::filesystem::path& program) {
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0) return errno_error(errno);
  // Only a regular file gets mode 0755; links and other entries are left as they are.
  if (!S_ISREG(info.st_mode)) return ok_status();
  if (::chmod(program.c_str(), 0755) != 0) return errno_error(errno);
  return ok_status();
}

std::uint32_t updater_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Always false here: nothing is started.
bool start_setup_elevated(const std::filesystem::path&, const std::string&, const std::filesystem::path&) {
  return false;
}

}  // namespace kq
