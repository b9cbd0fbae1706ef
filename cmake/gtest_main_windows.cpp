// The test programs' entry point in the Windows build. After the tests it ends the process
// at once, every thread with it: under wine, a process that leaves through the ordinary exit
// while threads of Direct3D or Media Foundation still run can lose its connection to the wine
// server on a busy machine ("wine client error ... sendmsg") and be killed after every test
// has passed.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}
