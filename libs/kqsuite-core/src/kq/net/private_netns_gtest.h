// For test programs only (needs GoogleTest): KQ_RUN_IN_PRIVATE_NETNS() at the top of a test
// runs that test again inside a private network namespace and checks its outcome there. The
// body after the macro only ever runs inside the namespace. Skipped on Windows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kq/net/private_netns.h"

namespace kq::testing_support {

inline int rerun_current_test_in_private_netns() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto rc = run_in_private_netns({filter});
  if (!rc) {
    ADD_FAILURE() << "no se pudo crear el espacio de red privado: " << rc.error_text();
    return -1;
  }
  return *rc;
}

}  // namespace kq::testing_support

#ifdef _WIN32
#define KQ_RUN_IN_PRIVATE_NETNS() GTEST_SKIP() << "network namespaces exist only on Linux"
#else
#define KQ_RUN_IN_PRIVATE_NETNS()                                                        \
  do {                                                                                   \
    if (!::kq::in_private_netns()) {                                                     \
      EXPECT_EQ(::kq::testing_support::rerun_current_test_in_private_netns(), 0)         \
          << "the test failed inside its private network namespace";                     \
      return;                                                                            \
    }                                                                                    \
    auto netns_setup_status = ::kq::setup_private_netns_loopback();                      \
    ASSERT_TRUE(netns_setup_status.ok()) << netns_setup_status.error_text();             \
  } while (0)
#endif
