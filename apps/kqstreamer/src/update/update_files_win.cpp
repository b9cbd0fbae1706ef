/*
 * Windows side of the updater's file and process helpers, built on the wide-character API.
 * Deleting a tree clears read-only marks and removes reparse points without entering them. A
 * private folder gets a protected access list that stops inheriting from its parent. Part files
 * are created fresh at their name, and the program copy goes to a temporary sibling that is then
 * moved into place. Processes are waited on through a SYNCHRONIZE handle, started detached in a
 * new process group, or started elevated through the shell's runas verb.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <system_error>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "kq/core/wide.h"
#include "kq/os_error.h"
#include "update/update_files.h"
#include "update/update_state.h"

namespace kq {

namespace {

// Reads GetLastError at once, so it must come before any other system call.
Error last_error() { return Error{os_error_text(static_cast<int>(GetLastError()))}; }

// Both codes mean already gone, so a missing path, or one whose folder is missing, counts as
// removed.
bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::wstring wide_path(const std::filesystem::path& path) { return path.wstring(); }

Status remove_entry(const std::wstring& path, int depth) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return is_missing(GetLastError()) ? ok_status() : Status(last_error());
  }
  // Cleared first because DeleteFileW and RemoveDirectoryW refuse read-only entries.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  // A link (reparse point) is removed itself, never entered.
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (depth > 64) return Error{"carpeta demasiado profunda para borrarla"};
    WIN32_FIND_DATAW found;
    // If the listing cannot be opened, the loop is skipped and RemoveDirectoryW below reports any
    // problem.
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    Status status;
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Status one = remove_entry(path + L"\\" + name, depth + 1);
        // The first failure is kept while the remaining entries are still deleted.
        if (!one && status) status = one;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    if (!status) return status;
  }
  // A folder that is a reparse point goes through RemoveDirectoryW, which removes the link and
  // leaves its target.
  BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed && !is_missing(GetLastError())) return last_error();
  return ok_status();
}

}  // namespace

// Full access for SYSTEM, the Administrators and the folder's owner only, inherited by what is
// made inside; the parent's entries (such as "Users: modify" below C:\) no longer apply.
constexpr wchar_t kPrivateFolderRules[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

Status make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // Errors are ignored here; the attribute check below fails if the folder still does not exist.
  std::filesystem::create_directories(folder, error);
  std::wstring path = wide_path(folder);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  // A file or a reparse point at the name is refused, so the rules are never set through a link.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error{os_error_text(ERROR_DIRECTORY)};
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderRules, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_error();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL rules = nullptr;
  // `rules` points into `descriptor`, which is freed only after SetNamedSecurityInfoW has used it.
  GetSecurityDescriptorDacl(descriptor, &present, &rules, &defaulted);
  // The protected flag stops the parent's inheritable entries from applying.
  const DWORD code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, rules, nullptr);
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return Error{os_error_text(static_cast<int>(code))};
  return ok_status();
}

Result<PartFile> PartFile::create(const std::filesystem::path& path) {
  // An old file at the name is deleted so CREATE_NEW can succeed; others may only read while it is
  // open.
  DeleteFileW(wide_path(path).c_str());
  HANDLE file = CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  return PartFile(reinterpret_cast<std::intptr_t>(file));
}

PartFile::PartFile(PartFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
PartFile::~PartFile() { close(); }

void PartFile::close() {
  // -1 marks a closed or moved-from file, so a second close does nothing.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Status PartFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a DWORD length, so each call asks for at most 2^30 bytes and the loop writes
    // the rest.
    const DWORD ask = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), ask, &wrote, nullptr)) {
      return last_error();
    }
    if (wrote == 0) return Error{"failed to write whole buffer"};
    bytes.remove_prefix(wrote);
  }
  return ok_status();
}

Status remove_tree(const std::filesystem::path& path) { return remove_entry(wide_path(path), 0); }

Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The temporary name carries this process's id; a leftover is deleted because the copy refuses
  // an existing target.
  const auto temp = temporary_sibling(to, GetCurrentProcessId());
  DeleteFileW(wide_path(temp).c_str());
  if (!CopyFileW(wide_path(from).c_str(), wide_path(temp).c_str(), TRUE)) return last_error();
  // The copy replaces `to`, and the call returns only once the move reaches the disk; on failure
  // the temporary copy is deleted.
  if (!MoveFileExW(wide_path(temp).c_str(), wide_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error error = last_error();
    DeleteFileW(wide_path(temp).c_str());
    return error;
  }
  return ok_status();
}

MoveAttempt move_entry_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  MoveAttempt attempt;
  if (MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    attempt.ok = true;
    return attempt;
  }
  const DWORD code = GetLastError();
  // Only access denied, which a file held by a running program gives, is marked worth another
  // attempt.
  attempt.in_use = code == ERROR_ACCESS_DENIED;
  attempt.error = os_error_text(static_cast<int>(code));
  return attempt;
}

void wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
  // A process that is gone or cannot be opened means no wait.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return;
  WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  CloseHandle(process);
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir) {
  // If the command line cannot be built, nothing is started.
  auto line = windows_command_line(path_to_utf8(program), args);
  if (!line) return line.error();
  std::wstring command = to_wide(*line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The program is named directly, so no search takes place. DETACHED_PROCESS gives the process no
  // console, CREATE_NEW_PROCESS_GROUP gives it its own group, and it inherits no handles.
  if (!CreateProcessW(wide_path(program).c_str(), command.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                      wide_path(working_dir).c_str(), &startup, &info)) {
    return last_error();
  }
  // Both handles are closed at once; the process keeps running and is never waited for.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return ok_status();
}

Status make_program_runnable(const std::filesystem::path&) { return ok_status(); }

std::uint32_t updater_process_id() { return GetCurrentProcessId(); }

bool start_setup_elevated(const std::filesystem::path& program, const std::string& parameters,
                          const std::filesystem::path& working_dir) {
  const std::wstring params = to_wide(parameters);
  // The runas verb asks the system for administrator rights; the window is hidden.
  HINSTANCE started = ShellExecuteW(nullptr, L"runas", wide_path(program).c_str(), params.c_str(),
                                    wide_path(working_dir).c_str(), SW_HIDE);
  // ShellExecuteW signals success with a value above 32; smaller values are error codes.
  return reinterpret_cast<INT_PTR>(started) > 32;
}

}  // namespace kq
