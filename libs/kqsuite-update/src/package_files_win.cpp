// File operations of the package reader on Windows (wide-character Win32 calls).
#include <windows.h>

#include "kq/os_error.h"
#include "package_files.h"

namespace kq::update {
namespace {

// Passes the Win32 error code, cast to int, to the same os_error_text used for the message.
Error system_error(DWORD code) { return Error{os_error_text(static_cast<int>(code))}; }

std::wstring wide(const std::string& text) {
  // Empty text returns at once; otherwise the first call only measures the UTF-16 length and the
  // second fills a string of exactly that size.
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                      length);
  return out;
}

// Owns one handle and closes it on destruction unless it is INVALID_HANDLE_VALUE; copying is
// deleted.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes now and marks the handle invalid so the destructor does not close it again; the
  // CloseHandle result is returned for the caller to check.
  BOOL close() {
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

// Deletes a folder's contents; a reparse point (link or junction) is removed, never entered.
void remove_contents(const std::wstring& folder, int depth) {
  if (depth > 64) return;
  WIN32_FIND_DATAW item;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &item);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = item.cFileName;
    // In a do-while, continue jumps to the FindNextFileW condition, so skipping "." and ".." still
    // advances the listing.
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = item.dwFileAttributes;
    // The read-only attribute is cleared first, since DeleteFileW refuses a read-only file.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A folder that is a reparse point is removed as the link itself with RemoveDirectoryW,
      // without listing what it points to.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) remove_contents(path, depth + 1);
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(find, &item));
  FindClose(find);
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                    bool& too_big) {
  too_big = false;
  // FILE_SHARE_READ lets others read but not write while the handle is open, and OPEN_EXISTING
  // never creates the file.
  Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return system_error(GetLastError());
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return system_error(GetLastError());
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    too_big = true;
    return Error{"too big"};
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return system_error(GetLastError());
    }
    if (got == 0) break;
    // Checked again for each chunk, so the string never holds more than max_bytes even if more
    // data arrives than GetFileSizeEx reported.
    if (data.size() + got > max_bytes) {
      too_big = true;
      return Error{"too big"};
    }
    data.append(buffer, got);
  }
  return data;
}

void remove_tree(const std::string& path) {
  const std::wstring target = wide(path);
  // These are the attributes of path itself, so a link or junction there is deleted or removed as
  // a link and not followed.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(target.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) remove_contents(target, 0);
  RemoveDirectoryW(target.c_str());
}

// '/' becomes '\\' and each prefix ending before a separator is created in turn: "C:/a/b" gives
// "C:" (skipped), "C:\\a", "C:\\a\\b".
Status create_folder(const std::string& path) {
  std::string normalized = path;
  for (char& c : normalized) {
    if (c == '/') c = '\\';
  }
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t slash = normalized.find('\\', start);
    if (slash == std::string::npos) slash = normalized.size();
    const std::string partial = normalized.substr(0, slash);
    start = slash + 1;
    // Skip the drive ("C:") and the empty pieces of "\\server\share" prefixes.
    if (partial.empty() || partial.back() == ':' || partial.find_first_not_of('\\') == std::string::npos) {
      continue;
    }
    if (!CreateDirectoryW(wide(partial).c_str(), nullptr)) {
      const DWORD code = GetLastError();
      // Already-exists and access-denied on a prefix are passed over; the attribute check after
      // the loop decides the result.
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) return system_error(code);
    }
  }
  const DWORD attributes = GetFileAttributesW(wide(normalized).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return system_error(GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return system_error(ERROR_DIRECTORY);
  return ok_status();
}

// Each level is joined with '\\' and created; an existing reparse point sets link_found, and an
// existing non-folder fails, so no level of the result is a link.
Status create_folders_below(const std::string& root, const std::vector<std::string>& pieces,
                            std::size_t count, bool& link_found) {
  link_found = false;
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) {
    path += '\\';
    path += pieces[i];
    const std::wstring target = wide(path);
    if (CreateDirectoryW(target.c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return system_error(code);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error(GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      link_found = true;
      return system_error(ERROR_CANT_ACCESS_FILE);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return system_error(ERROR_ALREADY_EXISTS);
  }
  return ok_status();
}

// Joins with '\\': "D:\\out" with {"a","b.txt"} gives "D:\\out\\a\\b.txt".
std::string join_path(const std::string& root, const std::vector<std::string>& pieces) {
  std::string path = root;
  for (const std::string& piece : pieces) {
    path += '\\';
    path += piece;
  }
  return path;
}

Status write_file_replacing(const std::string& path, std::string_view data) {
  const std::wstring target = wide(path);
  const std::wstring temporary = target + L".kq-part";
  // CREATE_NEW refuses an existing temporary, so a leftover one is deleted first;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point itself rather than its target, and share
  // mode 0 keeps others out while writing.
  DeleteFileW(temporary.c_str());
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return system_error(GetLastError());
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a DWORD count, so the data goes out in pieces of at most 1 << 30 bytes: 3
    // GiB takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file.get(), data.data() + done, chunk, &wrote, nullptr)) {
      const DWORD code = GetLastError();
      // The handle is closed before deleting, because DeleteFileW fails on a file that is still
      // open without delete sharing.
      file.close();
      DeleteFileW(temporary.c_str());
      return system_error(code);
    }
    done += wrote;
  }
  if (!file.close()) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return system_error(code);
  }
  // MOVEFILE_REPLACE_EXISTING lets the finished temporary take the place of an existing file at
  // path; on failure the temporary is deleted.
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.c_str());
    return system_error(code);
  }
  return ok_status();
}

}  // namespace kq::update
