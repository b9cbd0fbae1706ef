// Top-level windows from EnumWindows, owners from a Toolhelp process snapshot, cloaked windows
// (other virtual desktops, suspended store apps) left out through DWM.
#include <windows.h>
#include <dwmapi.h>
#include <tlhelp32.h>

#include <map>
#include <vector>

#include "base/wide_text.h"
#include "capture/window_list.h"

namespace kq {
namespace {

// Shared between list_capture_windows and every collect_window call through EnumWindows' LPARAM;
// the process map is filled before enumeration starts.
struct EnumState {
  std::map<DWORD, std::string> exe_by_pid;
  std::vector<WindowInfo> windows;
};

std::map<DWORD, std::string> process_names() {
  std::map<DWORD, std::string> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    std::size_t length = 0;
    while (length < std::size(entry.szExeFile) && entry.szExeFile[length] != 0) ++length;
    names[entry.th32ProcessID] =
        utf16_to_utf8(reinterpret_cast<const char16_t*>(entry.szExeFile), length);
  }
  CloseHandle(snapshot);
  return names;
}

BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
  auto& state = *reinterpret_cast<EnumState*>(param);
  // Hidden and minimised windows are skipped; returning TRUE keeps the enumeration going.
  if (!IsWindowVisible(hwnd) || IsIconic(hwnd)) return TRUE;
  DWORD cloaked = 0;
  // A failed DWM query counts as not cloaked, so the window is kept.
  if (SUCCEEDED(DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
      cloaked != 0) {
    return TRUE;
  }
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return TRUE;
  // One extra element for the terminator that GetWindowTextW writes.
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
  const int read = GetWindowTextW(hwnd, buffer.data(), length + 1);
  // The count actually read is used, since it can be smaller than the length reported above.
  if (read <= 0) return TRUE;
  std::string title =
      utf16_to_utf8(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<std::size_t>(read));
  if (is_excluded_title(title)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  const auto found = state.exe_by_pid.find(pid);
  // A process started after the snapshot is not in the map, so its windows get an empty executable
  // name.
  std::string exe = found == state.exe_by_pid.end() ? std::string() : found->second;
  state.windows.push_back(make_window_info(reinterpret_cast<std::uint64_t>(hwnd), pid,
                                           std::move(exe), std::move(title)));
  return TRUE;
}

}  // namespace

std::vector<WindowInfo> list_capture_windows() {
  EnumState state;
  state.exe_by_pid = process_names();
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&state));
  order_capture_windows(state.windows);
  return std::move(state.windows);
}

}  // namespace kq
