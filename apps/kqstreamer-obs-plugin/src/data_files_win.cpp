#include <windows.h>

#include <string>

#include "data_files.h"

namespace kq {

std::optional<std::filesystem::path> local_app_data_base() {
  const DWORD needed = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), needed);
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  if (value.empty()) return std::nullopt;
  // Only a value that is valid Unicode names a folder (a lone surrogate does not).
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                          nullptr, 0, nullptr, nullptr) == 0) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

unsigned long current_process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

}  // namespace kq
