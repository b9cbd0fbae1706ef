/*
 * Asks Windows for the computer name into a buffer sized for the longest one, converting the
 * returned character count to UTF-8.
 */
#include <windows.h>

#include "config/host_name.h"
#include "kq/core/wide.h"

namespace kq {

std::optional<std::string> system_host_name() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
  return from_wide(std::wstring_view(buffer, size));
}

}  // namespace kq
