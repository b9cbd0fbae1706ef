// Loads the plug-in into the fake OBS, one scenario per process, each inside its own network
// namespace.
#include <gtest/gtest.h>

#include <string>

#include "run_isolated.h"

namespace {

class FakeObsHost : public ::testing::TestWithParam<const char*> {};

TEST_P(FakeObsHost, Scenario) {
  const auto result = kq::test::run_in_private_network(
      kq::test::shell_quote(KQ_FAKE_HOST_PATH) + " " + GetParam());
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FakeObsHost,
                         ::testing::Values("load_registers_three_types",
                                           "missing_required_function",
                                           "load_without_frontend",
                                           "second_load_starts_no_threads",
                                           "unload_ends_threads_and_load_after_unload",
                                           "unload_without_load",
                                           "audio_source_lifecycle",
                                           "discovery_fills_the_property_pages",
                                           "control_client_presents_this_computers_pairing",
                                           "pairing_found_in_the_kqs_data_folder",
                                           "thread_that_cannot_start_fails_the_load",
                                           "statistics_reach_the_chosen_sender",
                                           "remote_command_flood_is_paced"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// The sender application's webcam stream and the plug-in in one namespace: the sender streams
// its synthetic camera to 127.0.0.1 while the host waits for pictures at a webcam source.
TEST(FakeObsHostWithSender, WebcamSourceShowsTheSendersFrames) {
#ifndef KQ_WEBCAM_SENDER_PATH
  GTEST_SKIP() << "the sender application's webcam test sender is not built";
#else
  const std::string sender = kq::test::shell_quote(KQ_WEBCAM_SENDER_PATH) + " 127.0.0.1 45 1280x720 h264";
  const std::string host = kq::test::shell_quote(KQ_FAKE_HOST_PATH) + " webcam_source_shows_frames";
  const auto result = kq::test::run_in_private_network(
      sender + " 2>/dev/null & pid=$!; " + host + "; rc=$?; kill $pid; wait $pid; exit $rc");
  EXPECT_EQ(result.exit_code, 0) << result.output;
#endif
}

}  // namespace
