/*
 * Tests two pure helpers and the shared channel-level store: which address an OBS command goes to,
 * how stored channel levels are clamped and read back, and how non-finite levels become JSON null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "audio/channel_levels.h"
#include "web/app_backend.h"

namespace {

using Ip = std::optional<std::string>;

TEST(WebAppBackend, RemoteObsCommandTargetTable) {
  struct Case {
    Ip report;
    std::string target;
    Ip first_paired;
    Ip expected;
  };
  // The rows show the order of choice: a non-empty OBS report address first, then a non-empty
  // target, then the first paired address even when it is empty, and no target only when that
  // paired address is absent.
  const Case cases[] = {
      {"192.168.1.20", "10.0.0.2", "10.0.0.3", "192.168.1.20"},  // the OBS report wins, whatever its age
      {"", "10.0.0.2", "10.0.0.3", "10.0.0.2"},                  // an empty report address is skipped
      {std::nullopt, "10.0.0.2", "10.0.0.3", "10.0.0.2"},
      {std::nullopt, "", "10.0.0.3", "10.0.0.3"},
      {std::nullopt, "", "", ""},                                // an empty paired address is still a target
      {std::nullopt, "", std::nullopt, std::nullopt},            // nothing at all: no target
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kq::obs_command_target(c.report, c.target, c.first_paired), c.expected)
        << c.report.value_or("(none)") << " / " << c.target << " / " << c.first_paired.value_or("(none)");
  }
}

TEST(WebAppBackend, ChannelLevelsAreClampedAndNonFiniteOnesShownAsNull) {
  kq::set_channel_level(7, 1.5f);
  kq::set_channel_level(3, -0.25f);
  kq::set_channel_level(9, 0.5f);
  kq::set_channel_level(9, 0.25f);
  // The level store is shared by the whole test program, so the loop below keeps only channels 3,
  // 7 and 9. Level 1.5 clamps to 1, -0.25 clamps to 0, and the second write to channel 9 replaces
  // the first.
  auto levels = kq::channel_levels();
  std::vector<std::pair<std::uint16_t, float>> picked;
  for (auto& entry : levels) {
    if (entry.first == 3 || entry.first == 7 || entry.first == 9) picked.push_back(entry);
  }
  EXPECT_EQ(picked, (std::vector<std::pair<std::uint16_t, float>>{{3, 0.0f}, {7, 1.0f}, {9, 0.25f}}));
  EXPECT_EQ(kq::to_json_compact(kq::channel_levels_json({{1, 0.5f}, {2, std::nanf("")}})),
            "{\"1\":0.5,\"2\":null}");
}

}  // namespace
