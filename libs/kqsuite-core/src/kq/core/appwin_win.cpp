// Windows: a Chromium-family browser (Edge, Chrome, Brave, Vivaldi, Opera) in app mode with the
// application's own profile folder, else the default browser through the shell.
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

// Strips one trailing NUL that to_wide may leave, so the result can be concatenated and compared
// as ordinary text.
std::wstring widen(const std::string& text) {
  std::wstring wide = to_wide(text);
  if (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  return wide;
}

// Reads the default value of the per-user or machine-wide App Paths key for the named executable.
// Any failure gives nothing, including a value too long for the buffer.
std::optional<std::string> registry_app_path(bool per_user, std::string_view exe) {
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  key += widen(std::string(exe));
  wchar_t buffer[1024] = {};  // 2048 bytes
  DWORD size = sizeof(buffer);
  if (RegGetValueW(per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key.c_str(), nullptr,
                   RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // RegGetValueW is given the size in bytes. The last element is forced to NUL so from_wide always
  // sees terminated text.
  buffer[1023] = L'\0';
  return from_wide(buffer);
}

// Missing paths and directories give false, so a candidate only counts when it names an existing
// file.
bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// NtQueryInformationProcess, looked up in ntdll (no import library needed).
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// The query for this class writes a counted text record into the buffer, followed by the text
// itself.
constexpr ULONG kProcessCommandLineInformation = 60;
// Systems before Windows 8.1 (and wine) answer the command-line class with this status.
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);

// Mirrors the record at the start of the query's buffer. The length counts bytes, so 20 bytes are
// 10 UTF-16 units.
struct CountedWideText {  // the system's counted UTF-16 text record
  USHORT length;          // bytes
  USHORT maximum_length;
  PWSTR buffer;
};

// Looked up on the first call and cached in a function-local static, whose initialisation C++
// makes thread-safe. It is nullptr when ntdll or the export is not found, and every caller then
// gives up.
NtQueryInformationProcessFn nt_query_information_process() {
  static NtQueryInformationProcessFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  return fn;
}

// Another process's command line through its process environment block, for systems that do
// not know the command-line information class (it needs the right to read the process's memory).
std::optional<std::u16string> command_line_from_peb(DWORD pid) {
  NtQueryInformationProcessFn query = nt_query_information_process();
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  std::optional<std::u16string> result;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T read = 0;
  // Follows basic information to the PEB, then to the process parameters, then to the command-line
  // buffer, copying each structure whole. Any short read, null pointer or out-of-range length ends
  // with nothing.
  if (query(process, 0 /* basic information */, &basic, sizeof basic, &got) >= 0 &&
      basic.PebBaseAddress != nullptr &&
      ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) && read == sizeof peb &&
      peb.ProcessParameters != nullptr &&
      ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &read) &&
      read == sizeof parameters && parameters.CommandLine.Buffer != nullptr &&
      parameters.CommandLine.Length > 0 && parameters.CommandLine.Length <= 65534) {
    // The length is in bytes, so halving it gives UTF-16 units: 64 bytes give 32 units.
    std::u16string text(parameters.CommandLine.Length / 2, u'\0');
    if (ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(), text.size() * 2, &read) &&
        read == text.size() * 2) {
      result = std::move(text);
    }
  }
  // Every failure after OpenProcess falls through to here, so the handle is closed on all paths.
  CloseHandle(process);
  return result;
}

// The command line of another process, or nothing when it cannot be read.
std::optional<std::string> process_command_line(std::uint32_t pid) {
  NtQueryInformationProcessFn query = nt_query_information_process();
  if (query == nullptr) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  // The first call uses 8192 bytes. If it fails and reports a larger need of up to 1 MiB (1 <<
  // 20), the query is retried once at that size; a bigger need keeps the failed status.
  std::vector<unsigned char> buffer(8192, 0);
  ULONG needed = 0;
  LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                      static_cast<ULONG>(buffer.size()), &needed);
  if (status < 0 && needed > buffer.size() && needed <= (1u << 20)) {
    buffer.assign(needed, 0);
    status = query(process, kProcessCommandLineInformation, buffer.data(), needed, &needed);
  }
  // Closed before the fallback, which opens its own handle with memory-read rights.
  CloseHandle(process);
  if (status == kStatusInvalidInfoClass) {
    auto text = command_line_from_peb(static_cast<DWORD>(pid));
    if (!text) return std::nullopt;
    return utf16_to_utf8_lossy(*text);
  }
  if (status < 0 || buffer.size() < sizeof(CountedWideText)) return std::nullopt;
  CountedWideText text{};
  std::memcpy(&text, buffer.data(), sizeof(text));
  if (text.buffer == nullptr || text.length == 0) return std::nullopt;
  // The text lies inside the same buffer, right after the record.
  const auto* begin = reinterpret_cast<const unsigned char*>(text.buffer);
  // The record's pointer must lie inside the buffer, and its text must end within it; otherwise
  // nothing is copied.
  if (begin < buffer.data() || begin + text.length > buffer.data() + buffer.size()) return std::nullopt;
  std::u16string wide(text.length / 2, u'\0');
  std::memcpy(wide.data(), begin, wide.size() * 2);
  return utf16_to_utf8_lossy(wide);
}

// Shared with match_window through EnumWindows' LPARAM: the title prefix and the profile pids to
// match, plus the first window found.
struct WindowSearch {
  std::wstring title;
  std::vector<std::uint32_t> pids;
  HWND found = nullptr;
};

// Returning TRUE lets EnumWindows go on, and FALSE stops it at the first match.
BOOL CALLBACK match_window(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  static constexpr wchar_t kClassPrefix[] = L"Chrome_WidgetWin";
  // The array has 17 elements including the terminator, so 16 characters are compared and any
  // class name starting with the prefix passes.
  if (std::wcsncmp(class_name, kClassPrefix, (sizeof(kClassPrefix) / sizeof(wchar_t)) - 1) != 0) return TRUE;
  wchar_t text[256] = {};
  int n = GetWindowTextW(window, text, 256);
  std::wstring window_text(text, static_cast<std::size_t>(n > 0 ? n : 0));
  // The window title only has to start with the app title, so titles with extra text after it
  // still match.
  if (window_text.size() < search->title.size()) return TRUE;
  if (window_text.compare(0, search->title.size(), search->title) != 0) return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (std::find(search->pids.begin(), search->pids.end(), static_cast<std::uint32_t>(owner)) ==
      search->pids.end()) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

// Only windows owned by processes running the browser with this application's profile qualify.
// With no browser or no such process, it returns nullptr without enumerating windows.
HWND find_app_window() {
  auto browser = find_browser();
  if (!browser) return nullptr;
  WindowSearch search;
  search.pids = browser_profile_pids(profile_dir("ventana", browser->exe));
  if (search.pids.empty()) return nullptr;
  search.title = widen(app_window_title());
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// SW_SHOW first brings back a window hidden by hide_app_window. A minimised window is then
// restored before it is brought forward.
void raise(HWND window) {
  ShowWindow(window, SW_SHOW);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

std::wstring quote_argument(const std::wstring& arg) {
  if (arg.find_first_of(L" \t\"") == std::wstring::npos && !arg.empty()) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// An elevated program hands the address to the user's own (unelevated) shell through the
// system's explorer.exe, so the default browser, which may be a per-user install, never runs
// with the program's rights.
void open_unelevated(const std::wstring& url) {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetWindowsDirectoryW(folder, MAX_PATH + 1);
  // A zero return means failure and a value above MAX_PATH is the size needed, so both give up
  // without opening anything.
  if (length == 0 || length > MAX_PATH) return;
  const std::wstring explorer = std::wstring(folder, length) + L"\\explorer.exe";
  std::wstring command = quote_argument(explorer) + L" " + quote_argument(url);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(explorer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// The last browser start time tells a window that is still opening apart from one that is missing.
struct Launch {
  std::mutex lock;  // also serialises whole open_app_window calls
  std::optional<std::chrono::steady_clock::time_point> when;
};

Launch& launch_state() {
  static Launch state;
  return state;
}

}  // namespace

// An existing window is raised. Within 12 s of this code's own launch, it polls 48 times at 250 ms
// intervals (12 s) while holding the lock, so concurrent callers wait instead of starting a second
// browser. Only after that are leftover profile processes ended and a fresh start made.
void open_app_window() {
  Launch& state = launch_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (HWND window = find_app_window()) {
    raise(window);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (state.when && now - *state.when < std::chrono::seconds(12)) {
    // The browser started moments ago may still be opening its window.
    for (int i = 0; i < 48; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (HWND window = find_app_window()) {
        raise(window);
        return;
      }
    }
  }
  // A browser left running with the profile but without a window would take the new start
  // over and show nothing: end it first.
  if (auto leftover = find_browser()) {
    for (std::uint32_t pid : browser_profile_pids(profile_dir("ventana", leftover->exe))) {
      terminate_process(pid);
    }
  }
  // Recorded before either launch path, the shell fallback included, so a call made soon after
  // waits for this window instead of starting another.
  state.when = std::chrono::steady_clock::now();
  std::wstring url = widen(app_window_url());
  auto browser = find_browser();
  if (!browser) {
    // When elevated, the address goes through explorer.exe instead of the shell, so the default
    // browser does not run with elevation.
    if (running_as_admin()) {
      open_unelevated(url);
    } else {
      ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    return;
  }
  std::string profile = path_to_utf8(profile_dir("ventana", browser->exe));
  std::wstring command = quote_argument(browser->path.wstring());
  // The last argument tells the builder whether the browser is Edge.
  for (const auto& arg : app_window_browser_args(app_window_url(), profile, browser->exe == "msedge.exe")) {
    command += L" " + quote_argument(widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Handles are not inherited: the browser must not keep the application's sockets open.
  if (CreateProcessW(browser->path.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

void close_app_window() {
  // Posted rather than sent, so the caller does not wait for the browser to process the close.
  if (HWND window = find_app_window()) PostMessageW(window, WM_CLOSE, 0, 0);
}

bool app_window_exists() { return find_app_window() != nullptr; }

bool app_window_visible() {
  HWND window = find_app_window();
  // Visible here means shown and not minimised.
  return window != nullptr && IsWindowVisible(window) && !IsIconic(window);
}

void hide_app_window() {
  if (HWND window = find_app_window()) ShowWindow(window, SW_HIDE);
}

// Candidates are tried in the order browser_candidates returns them, and the first that names an
// existing file wins. When elevated, machine_only is set to true.
std::optional<BrowserInfo> find_browser() {
  BrowserLookup lookup;
  lookup.app_path = registry_app_path;
  lookup.env = [](std::string_view name) { return get_env(name); };
  lookup.machine_only = running_as_admin();
  for (const auto& [path, exe] : browser_candidates(lookup)) {
    std::wstring wide = widen(path);
    if (!wide.empty() && is_file(wide)) return BrowserInfo{std::filesystem::path(wide), exe};
  }
  return std::nullopt;
}

std::vector<std::uint32_t> browser_profile_pids(const std::filesystem::path& profile) {
  std::vector<std::uint32_t> pids;
  const std::string wanted = normalize_profile_path(path_to_utf8(profile));
  // Reads every running browser process's command line and compares it with the normalised profile
  // path. Processes whose command line cannot be read are skipped.
  for (const ProcessEntry& entry : list_processes()) {
    if (!is_windows_browser_exe(entry.exe)) continue;
    auto command_line = process_command_line(entry.pid);
    if (command_line && command_line_uses_profile(*command_line, wanted)) pids.push_back(entry.pid);
  }
  return pids;
}

}  // namespace kq
