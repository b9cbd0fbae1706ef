// The plug-in inside the real libobs: a host program started under its own Xvfb, in its own
// network namespace.
#include <gtest/gtest.h>

#include <string>

#include "run_isolated.h"

namespace {

TEST(RealObsHost, RegistersTheSourcesAndReportsStatistics) {
  using kq::test::shell_quote;
  const auto result = kq::test::run_with_private_display(shell_quote(KQ_REAL_HOST_PATH) + " " + shell_quote(KQ_PLUGIN_PATH));
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
