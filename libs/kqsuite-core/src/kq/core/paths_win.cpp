/*
 * The Windows environment: variables are read as UTF-16 with up to four tries at a growing buffer,
 * and the program path with up to eight doublings of the buffer; the per-user data folder is
 * LOCALAPPDATA only.
 */
#include <windows.h>

#include "kq/core/paths.h"
#include "kq/core/wide.h"

namespace kq {

std::optional<std::string> get_env(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value also gives 0, but leaves no error behind.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      value.clear();
      break;
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    // E.g. a 100-character value first returns 101; the next try with 101 returns 100, which fits.
    value.assign(length, L'\0');  // too small: length is the size needed, terminator included
    // A value still growing on the last try gives nothing.
    if (attempt == 3) return std::nullopt;
  }
  return utf16_to_utf8_strict(
      std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
}

std::optional<std::filesystem::path> exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut off; sizes tried are MAX_PATH, then
    // twice that, up to 128 × MAX_PATH.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  std::optional<std::string> value = get_env("LOCALAPPDATA");
  if (!value) return std::nullopt;
  return path_from_utf8(*value);
}

}  // namespace kq
