#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/command_line.h"
#include "shell/self_process.h"

namespace kq {

namespace {

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::vector<std::string> program_arguments(int, char**) {
  // Spaces, tabs, quotes and backslashes are ASCII, so splitting the UTF-8 text gives the same
  // arguments as splitting the UTF-16 one.
  return split_command_line(narrow(GetCommandLineW()));
}

void write_standard_output(std::string_view text) {
  // A desktop program has no console: output redirected to a file or pipe is written as it
  // is; otherwise the text goes to the console of the command prompt that started it.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const bool redirected = out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_CHAR &&
                          GetFileType(out) != FILE_TYPE_UNKNOWN;
  if (redirected) {
    DWORD written = 0;
    (void)WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_length > 0) {
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_length);
    DWORD written = 0;
    (void)WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  }
  CloseHandle(console);
}

void exit_process_now(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

void make_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto set_context = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (set_context) set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

}  // namespace kq
