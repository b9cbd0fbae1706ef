// File operations of the package reader on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kq/os_error.h"
#include "package_files.h"

namespace kq::update {
namespace {

Error system_error(int code) { return Error{os_error_text(code)}; }

// Owns one descriptor and closes it on destruction if it is non-negative; copying is deleted so no
// number is ever closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor back and leaves -1 behind, so the destructor closes nothing and the
  // caller can check the result of close itself.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Deletes the entries of an open folder; depth bounds the recursion.
void remove_contents(int folder_fd, int depth) {
  // Folders deeper than 64 levels are left alone, so their parents stay non-empty and are not
  // removed either.
  if (depth > 64) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // used; folder_fd stays open for the fstatat, openat and unlinkat calls below and for the
  // caller.
  int dup_fd = ::dup(folder_fd);
  if (dup_fd < 0) return;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return;
  }
  // Names are collected and the stream closed before anything is deleted, so the listing is not
  // read while its folder changes.
  std::vector<std::string> names;
  while (dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat info;
    // With AT_SYMLINK_NOFOLLOW a link to a folder reports as a link, so it is unlinked and never
    // entered.
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY refuse a name that was swapped for a link after fstatat; then
      // only the AT_REMOVEDIR unlink is tried.
      Descriptor child(::openat(folder_fd, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() >= 0) remove_contents(child.get(), depth + 1);
      ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(folder_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                    bool& too_big) {
  too_big = false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
  // The reported size is bounded before reserving, so the reserve never exceeds max_bytes.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    too_big = true;
    return Error{"too big"};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) break;
    // Checked again for each chunk because the file can grow after fstat: with max_bytes 100, a
    // chunk that takes the total to 101 ends here with too_big set.
    if (data.size() + static_cast<std::size_t>(got) > max_bytes) {
      too_big = true;
      return Error{"too big"};
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

void remove_tree(const std::string& path) {
  struct stat info;
  // lstat looks at path itself, so a link there is unlinked and its target is left alone.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) remove_contents(fd.get(), 0);
  ::rmdir(path.c_str());
}

// Calls mkdir on each prefix ending before a '/', then on the whole path: "/a/b" gives ""
// (skipped), "/a", "/a/b". EEXIST is accepted for any kind of entry, so the final stat decides the
// result; stat follows links, so a link to a folder passes.
Status create_folder(const std::string& path) {
  std::string partial;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return system_error(errno);
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISDIR(info.st_mode)) return system_error(ENOTDIR);
  return ok_status();
}

// count must not exceed pieces.size(); extract_package passes one less than the size so that only
// a file's parent folders are made.
Status create_folders_below(const std::string& root, const std::vector<std::string>& pieces,
                            std::size_t count, bool& link_found) {
  link_found = false;
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) {
    path += '/';
    path += pieces[i];
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    const int code = errno;
    if (code != EEXIST) return system_error(code);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return system_error(errno);
    if (S_ISLNK(info.st_mode)) {
      link_found = true;
      return system_error(ELOOP);
    }
    if (!S_ISDIR(info.st_mode)) return system_error(EEXIST);
  }
  return ok_status();
}

// Pieces are appended unchecked: "/d" with {"a","b.txt"} gives "/d/a/b.txt", and no pieces gives
// root.
std::string join_path(const std::string& root, const std::vector<std::string>& pieces) {
  std::string path = root;
  for (const std::string& piece : pieces) {
    path += '/';
    path += piece;
  }
  return path;
}

Status write_file_replacing(const std::string& path, std::string_view data) {
  // A leftover temporary is unlinked first because O_EXCL refuses any existing entry; with
  // O_NOFOLLOW the open can only create a fresh file.
  const std::string temporary = path + ".kq-part";
  ::unlink(temporary.c_str());
  Descriptor fd(::open(temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return system_error(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(fd.get(), data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::unlink(temporary.c_str());
      return system_error(code);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // A write error can surface only at close, so its result is checked; release stops the
  // destructor from closing the descriptor a second time.
  if (::close(fd.release()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return system_error(code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return system_error(code);
  }
  return ok_status();
}

}  // namespace kq::update
