#include <windows.h>

#include "kq/core/files.h"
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

Error last_error(const char* step) { return make_error(step, last_os_error_text()); }

Status write_all(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("CreateFileW");
  Status status = write_all(file.get(), bytes);
  if (status && !FlushFileBuffers(file.get())) status = last_error("FlushFileBuffers");
  if (!file.close_now() && status) status = last_error("CloseHandle");
  if (status) {
    // While another process (or thread) has the target open, the replacement is refused for
    // that moment; try again for about two seconds before giving up.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(temp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        break;
      }
      DWORD code = GetLastError();
      if (attempt >= 100 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
        status = make_error("MoveFileExW", os_error_text(static_cast<int>(code)));
        break;
      }
      Sleep(20);
    }
  }
  if (!status) DeleteFileW(temp.c_str());
  return status;
}

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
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

}  // namespace kq
