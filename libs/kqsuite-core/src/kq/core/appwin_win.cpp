// Windows: a Chromium-family browser (Edge, Chrome, Brave, Vivaldi, Opera) in app mode with the
// application's own profile folder, else the default browser through the shell.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kq/core/appwin.h"
#include "kq/core/paths.h"

namespace kq {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

struct Browser {
  std::wstring path;
  std::string exe;
};

struct BrowserPlace {
  const wchar_t* exe_w;
  const char* exe;
  const wchar_t* folder;
};

constexpr BrowserPlace kBrowsers[] = {
    {L"msedge.exe", "msedge.exe", L"Microsoft\\Edge\\Application"},
    {L"chrome.exe", "chrome.exe", L"Google\\Chrome\\Application"},
    {L"brave.exe", "brave.exe", L"BraveSoftware\\Brave-Browser\\Application"},
    {L"vivaldi.exe", "vivaldi.exe", L"Vivaldi\\Application"},
    {L"opera.exe", "opera.exe", L"Programs\\Opera"},
};

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> app_path(HKEY root, const wchar_t* exe) {
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  key += exe;
  wchar_t buffer[1024] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(buffer);
  while (!value.empty() && value.front() == L'"') value.erase(value.begin());
  while (!value.empty() && value.back() == L'"') value.pop_back();
  return value;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  wchar_t buffer[2048];
  DWORD n = GetEnvironmentVariableW(name, buffer, 2048);
  if (n == 0 || n >= 2048) return std::nullopt;
  return std::wstring(buffer, n);
}

std::optional<Browser> find_browser() {
  for (const auto& place : kBrowsers) {
    std::vector<std::wstring> candidates;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      if (auto path = app_path(root, place.exe_w)) candidates.push_back(*path);
    }
    for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      if (auto base = environment(variable)) {
        candidates.push_back(*base + L"\\" + place.folder + L"\\" + place.exe_w);
      }
    }
    for (const auto& candidate : candidates) {
      if (is_file(candidate)) return Browser{candidate, place.exe};
    }
  }
  return std::nullopt;
}

struct WindowSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  static constexpr wchar_t kClassPrefix[] = L"Chrome_WidgetWin";
  if (std::wcsncmp(class_name, kClassPrefix, (sizeof(kClassPrefix) / sizeof(wchar_t)) - 1) != 0) return TRUE;
  wchar_t text[256] = {};
  int n = GetWindowTextW(window, text, 256);
  std::wstring window_text(text, static_cast<std::size_t>(n > 0 ? n : 0));
  if (window_text.size() < search->title.size()) return TRUE;
  if (window_text.compare(0, search->title.size(), search->title) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

HWND find_app_window() {
  WindowSearch search;
  search.title = widen(app_window_title());
  if (search.title.empty()) return nullptr;
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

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

struct Launch {
  std::mutex lock;  // also serialises whole open_app_window calls
  std::optional<std::chrono::steady_clock::time_point> when;
};

Launch& launch_state() {
  static Launch state;
  return state;
}

}  // namespace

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
  state.when = std::chrono::steady_clock::now();
  std::wstring url = widen(app_window_url());
  auto browser = find_browser();
  if (!browser) {
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
  std::string profile = path_to_utf8(exe_data_dir() / app_window_profile_name(browser->exe));
  std::wstring command = quote_argument(browser->path);
  for (const auto& arg : app_window_browser_args(app_window_url(), profile, browser->exe == "msedge.exe")) {
    command += L" " + quote_argument(widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Handles are not inherited: the browser must not keep the application's sockets open.
  if (CreateProcessW(browser->path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

void close_app_window() {
  if (HWND window = find_app_window()) PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace kq
