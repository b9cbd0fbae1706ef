// The curtain's shader source: it compiles (an independent HLSL front end on Linux, glslang;
// the system's compiler on Windows is tested in privacy_curtain_win_test.cpp) and carries the
// same constants as the processor's per-pixel function.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "privacy/curtain_hlsl.h"

namespace kq {
namespace {

// Each fragment is searched as literal text, so any change to spacing or number format in the
// shader fails this test even when the value is unchanged.
TEST(CurtainHlsl, CarriesTheCurtainConstants) {
  const std::string source = kPrivacyCurtainHlsl;
  for (const char* constant :
       {"0.41 * H", "0.035, 0.075, 0.11", "0.018, 0.032, 0.045", "1.15 * r", "0.048 * m, 28.0",
        "1.35", "0.9 * t + 3.0 * r", "0.55, 0.78", "0.85 * r", "2.1 * t", "-16.0 * r * r",
        "0.38 * pulse", "(r - 0.155) * 95.0", "1.65 * t", "1.1 * t + 3.14159", "0.83, 1.0",
        "(r - 0.183) * 130.0", "0.58, 1.0", "0.245 * m", "0.34 * m", "0.0045 * m, 3.0",
        "1.6 * bh", "0.4 * bh", "0.46 * bw", "0.05, 0.16, 0.22", "0.85 * track", "1.7 * t",
        "0.38 * bw", "0.14 * bw", "0.88, 1.0", "1.15;", "1.5, 4.0", "0.72, 0.95", "0.45 * border",
        "1.8 * t", "4.0 / max(H, 1.0)", "register(t0)", "register(s0)", "register(b0)",
        "float timeSec; float width; float height; float _pad;"}) {
    EXPECT_NE(source.find(constant), std::string::npos) << constant;
  }
}

#if !defined(_WIN32)
TEST(CurtainHlsl, CompilesWithAnIndependentFrontEnd) {
  // command -v exits non-zero when the tool is not on PATH, so the test skips instead of failing.
  if (std::system("command -v glslangValidator > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "glslangValidator (glslang-tools) is not installed";
  }
  // mkdtemp replaces the six X's with a unique name and creates the folder.
  char folder[] = "/tmp/kq-hlsl-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/curtain.hlsl";
  std::ofstream(path) << kPrivacyCurtainHlsl;
  for (const char* stage : {"-S vert -e VSMain", "-S frag -e PSMain"}) {
    // -D reads the input as HLSL and -V emits SPIR-V; -S and -e choose the stage and entry point,
    // so VSMain and PSMain are compiled separately. The tool's output goes to the log file, and
    // exit status 0 means the stage compiled.
    const std::string command = std::string("glslangValidator -D -V ") + stage + " -o " + folder +
                                "/out.spv " + path + " > " + folder + "/log.txt 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << stage;
  }
  // Removes the temporary folder together with the source, output and log.
  std::system((std::string("rm -rf ") + folder).c_str());
}
#endif

}  // namespace
}  // namespace kq
