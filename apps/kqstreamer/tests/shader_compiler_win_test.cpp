// The shader compiler comes from the system folder only. A planted d3dcompiler_47.dll (built
// beside the tests, its D3DCompile answering 0x8BAD0047) sits in a folder that a load by bare
// name searches before the system folder; both users of the compiler, the HDR-to-SDR pass and
// the privacy curtain, must still reach the system's own. Runs in a process of its own as well
// (ctest shader_compiler_from_the_system_folder), where the first load of the compiler is its.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "privacy/privacy_curtain.h"
#include "encode/hdr_to_sdr_shader_win.h"

namespace kq {
namespace {

std::wstring test_program_folder() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

bool from_the_planted_compiler(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("8bad0047") != std::string::npos;
}

TEST(ShaderCompilerWindows, APlantedCompilerIsNeverLoaded) {
  const std::wstring decoy_folder = test_program_folder() + L"\\decoy";
  const std::wstring decoy = decoy_folder + L"\\d3dcompiler_47.dll";
  ASSERT_NE(GetFileAttributesW(decoy.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted DLL is built with the tests";

  ASSERT_TRUE(SetDllDirectoryW(decoy_folder.c_str()));
  auto pass = compile_hdr_to_sdr_shader("VSMain", "vs_5_0");
  auto curtain = compile_privacy_shader("VSMain", "vs_5_0");
  SetDllDirectoryW(nullptr);

  EXPECT_EQ(GetModuleHandleW(decoy.c_str()), nullptr);
  // Wine's own compiler may refuse the shaders; the refusal must not be the planted one's.
  for (const std::string& text : {pass ? std::string() : pass.error_text(),
                                 curtain ? std::string() : curtain.error_text()}) {
    EXPECT_FALSE(from_the_planted_compiler(text)) << text;
  }
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
