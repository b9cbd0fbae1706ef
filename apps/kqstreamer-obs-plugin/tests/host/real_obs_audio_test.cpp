// A sender's channel audio through the plug-in into the real libobs: a host program started
// under its own Xvfb, in its own network namespace.
#include <gtest/gtest.h>

#include <string>

#include "run_isolated.h"

namespace {

TEST(RealObsAudio, AJitteryLossyToneReachesTheMixWithoutGapsOrBuffering) {
  using kq::test::shell_quote;
  // Xvfb picks a free display number and reports it on the file descriptor it is given.
  const std::string script =
      "exec 3>\"$(mktemp)\"; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & xpid=$!; "
      "for i in $(seq 100); do d=$(cat /proc/self/fd/3 2>/dev/null); [ -n \"$d\" ] && break; sleep 0.1; done; "
      "DISPLAY=:$d LIBGL_ALWAYS_SOFTWARE=1 " + shell_quote(KQ_REAL_AUDIO_HOST_PATH) + " " + shell_quote(KQ_PLUGIN_PATH) +
      " 6; rc=$?; kill $xpid; exit $rc";
  const auto result = kq::test::run_in_private_network(script);
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
