// Helpers for the socket tests.
#pragma once

#include "kq/net/socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace kq::test_util {

// Whether a child process would inherit the socket.
inline bool handle_is_inheritable(NativeSocket s) {
#ifdef _WIN32
  DWORD flags = 0;
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags)) return true;
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  int flags = fcntl(static_cast<int>(s), F_GETFD);
  return flags < 0 || (flags & FD_CLOEXEC) == 0;
#endif
}

}  // namespace kq::test_util
