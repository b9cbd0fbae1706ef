#include <windows.h>

#include <string>

#include "receive/data_files.h"

namespace kq {

std::optional<std::filesystem::path> env_path(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      // An empty value also gives 0, but leaves no error behind.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();
    }
    if (got < value.size()) {
      value.resize(got);
      // Only a value that is valid Unicode names a folder (a lone surrogate does not).
      if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                              nullptr, 0, nullptr, nullptr) == 0) {
        return std::nullopt;
      }
      return std::filesystem::path(value);
    }
    value.assign(got, L'\0');  // too small: got is the size needed, terminator included
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_base() {
  if (auto value = env_path("LOCALAPPDATA"); value && !value->empty()) return value;
  return std::nullopt;
}

unsigned long current_process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

}  // namespace kq
