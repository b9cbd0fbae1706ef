#include "net/media_sender_thread.h"

#include <windows.h>

#include <string>

namespace kq {

void name_current_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  std::wstring wide;
  for (const char* p = name; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(*p));  // ASCII
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace kq
