// Windows: the confirmation box, the firewall rule, the uninstall registry entry and the
// shortcuts through the system's own tools, and a hidden PowerShell that waits for this process
// to end before it deletes the program file and the folders left empty.
#include <windows.h>

#include <string>
#include <vector>

#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "kq/core/wide.h"
#include "shell/self_process.h"
#include "shell/uninstall.h"

namespace kq {

namespace {

std::wstring system_powershell() {
  wchar_t buffer[MAX_PATH + 1] = {};
  UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  std::wstring folder = (length == 0 || length > MAX_PATH) ? L"C:\\Windows\\System32" : std::wstring(buffer, length);
  return folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Starts the system's PowerShell hidden with `script`, without waiting for it.
void start_detached_powershell(const std::string& script) {
  const std::wstring program = system_powershell();
  auto line = windows_command_line(
      path_to_utf8(std::filesystem::path(program)),
      {"-WindowStyle", "Hidden", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script});
  if (!line) return;
  std::wstring command = to_wide(*line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                     CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

bool confirm_uninstall() {
  const std::wstring text = to_wide(kUninstallQuestion);
  const std::wstring caption = to_wide(kUninstallCaption);
  return MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST) == IDYES;
}

std::vector<std::filesystem::path> known_folders() {
  std::vector<std::filesystem::path> folders;
  for (const char* variable : {"SystemRoot", "windir", "SystemDrive", "ProgramFiles", "ProgramFiles(x86)",
                               "ProgramW6432", "ProgramData", "ALLUSERSPROFILE", "PUBLIC", "USERPROFILE",
                               "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "CommonProgramFiles"}) {
    if (auto value = get_env(variable); value && !value->empty()) folders.push_back(path_from_utf8(*value));
  }
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
    const std::filesystem::path home = path_from_utf8(*profile);
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "OneDrive"}) {
      folders.push_back(home / sub);
    }
  }
  return folders;
}

std::string_view program_process_name() { return "kqstreamer.exe"; }

bool paths_ignore_case() { return true; }

// The system takes ".." apart from the text before it follows a junction, so the absolute path
// is made first; then the longest part of it that exists is asked for its final path.
std::filesystem::path real_folder_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) full = path;
  full = full.lexically_normal();
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  std::filesystem::path head = full;
  std::filesystem::path tail;
  for (int depth = 0; depth < 512 && !head.empty(); ++depth) {
    HANDLE handle = CreateFileW(head.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::vector<wchar_t> buffer(32768);
      const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      CloseHandle(handle);
      if (length == 0 || length >= buffer.size()) return full;
      std::wstring text(buffer.data(), length);
      if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        text = L"\\\\" + text.substr(8);
      } else if (text.rfind(L"\\\\?\\", 0) == 0) {
        text = text.substr(4);
      }
      return tail.empty() ? std::filesystem::path(text) : std::filesystem::path(text) / tail;
    }
    if (!head.has_relative_path()) break;  // a root that cannot be opened
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
  return full;
}

void remove_system_registrations() {
  CommandOutput ignored = run_hidden("netsh", {"advfirewall", "firewall", "delete", "rule", "name=KQ Streamer"});
  ignored = run_hidden("reg", {"delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KQStreamer", "/f"});
  ignored = run_powershell(
      {"-NoProfile", "-Command",
       "foreach ($f in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('CommonDesktopDirectory'), "
       "[Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('CommonPrograms'))) { if ($f) { "
       "Remove-Item -LiteralPath (Join-Path $f 'KQ Streamer.lnk') -Force -ErrorAction SilentlyContinue; "
       "Remove-Item -LiteralPath (Join-Path $f 'KQ Streamer') -Recurse -Force -ErrorAction SilentlyContinue } }"});
  (void)ignored;
}

void carry_out(const UninstallPlan& plan, const std::filesystem::path& program_file_path) {
  // Everything this process can delete now, without following links or junctions.
  for (const auto& path : plan.remove) {
    Status removed = remove_tree_no_follow(path);
    (void)removed;
  }
  for (const auto& folder : plan.remove_if_empty) RemoveDirectoryW(folder.c_str());  // only when empty
  // The running program's file (and the folders it kept from being empty) once this process has
  // ended. The paths are PowerShell single-quoted literals; Directory.Delete without recursion
  // refuses a folder that is not empty.
  std::string script = "Wait-Process -Id " + std::to_string(current_process_id()) +
                       " -ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 900; ";
  script += "Remove-Item -LiteralPath " + powershell_literal(path_to_utf8(program_file_path)) +
            " -Force -ErrorAction SilentlyContinue; ";
  for (const auto& folder : plan.remove_if_empty) {
    script += "try { [System.IO.Directory]::Delete(" + powershell_literal(path_to_utf8(folder)) +
              ", $false) } catch { }; ";
  }
  start_detached_powershell(script);
}

}  // namespace kq
