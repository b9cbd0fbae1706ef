// A sender's channel audio through the plug-in into the real libobs: a host program started
// under its own Xvfb, in its own network namespace.
#include <gtest/gtest.h>

#include <string>

#include "run_isolated.h"

namespace {

TEST(RealObsAudio, AJitteryLossyToneReachesTheMixWithoutGapsOrBuffering) {
  using kq::test::shell_quote;
  const auto result = kq::test::run_with_private_display(
      "LIBGL_ALWAYS_SOFTWARE=1 " + shell_quote(KQ_REAL_AUDIO_HOST_PATH) + " " + shell_quote(KQ_PLUGIN_PATH) + " 6");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(RealObsAudio, AnAutomaticSourceFedByTwoSendersPlaysOneAtATime) {
  using kq::test::shell_quote;
  const auto result = kq::test::run_with_private_display(
      "LIBGL_ALWAYS_SOFTWARE=1 " + shell_quote(KQ_REAL_AUDIO_HOST_PATH) + " " + shell_quote(KQ_PLUGIN_PATH) + " 6 two");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
