#include "kq/proto/device_name.h"

#include <gtest/gtest.h>

#include <string>

#include "kq/proto/beacon.h"

namespace kq {
namespace {

// Names another computer could announce, and what every list shows of them.
TEST(DeviceName, HostileNamesAreCleanedForShowing) {
  const std::string sixty_four_a(64, 'a');
  const std::string sixty_four_enye = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xC3\xB1";  // U+00F1
    return s;
  }();
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "Sala de juegos", "Sala de juegos"},
      {"accents kept", "Micr\xC3\xB3" "fono PC", "Micr\xC3\xB3" "fono PC"},
      {"right-to-left override", "PC\xE2\x80\xAE" "exe.gpj", "PCexe.gpj"},
      {"left-to-right and right-to-left marks", "\xE2\x80\x8EPC\xE2\x80\x8F", "PC"},
      {"embeddings and pop", "\xE2\x80\xAA" "A\xE2\x80\xAB" "B\xE2\x80\xAC" "C\xE2\x80\xAD", "ABC"},
      {"isolates", "\xE2\x81\xA6" "A\xE2\x81\xA7" "B\xE2\x81\xA8" "C\xE2\x81\xA9", "ABC"},
      {"Arabic letter mark", "A\xD8\x9C" "B", "AB"},
      {"NUL", std::string("Bad\0Name", 8), "BadName"},
      {"ESC sequence", "\x1B[31mRojo\x1B[0m", "[31mRojo[0m"},
      {"CR and LF", "PC\r\n[CONTROL] Emparejado", "PC[CONTROL] Emparejado"},
      {"tab and DEL", "P\tC\x7F", "PC"},
      {"C1 controls", "A\xC2\x80" "B\xC2\x9F" "C\xC2\xA0" "D", "ABC\xC2\xA0" "D"},
      {"white space trimmed", "  \xE2\x80\xAE PC  ", "PC"},
      {"only controls", "\r\n\x1B\xE2\x80\xAE", ""},
      {"5,000 characters", std::string(5000, 'a'), sixty_four_a},
      {"5,000 two-byte characters, never cut inside one", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xC3\xB1";
         return s;
       }(), sixty_four_enye},
      {"controls do not count towards the 64", std::string(100, '\x01') + sixty_four_a + "b", sixty_four_a},
      {"cut at 64, then trimmed", std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean_device_name(c.name), c.shown);
  }
}

TEST(DeviceName, ABeaconsDeviceAndChannelNamesAreCleaned) {
  DiscoveryBeacon beacon;
  beacon.device_id = "0123456789abcdef\xE2\x80\xAE";  // an id is matched, never shown: kept
  beacon.name = "Sala\xE2\x80\xAE\r\n" + std::string(5000, 'x');
  beacon.channels = {AudioChannelInfo{1, "Juego\x1B[2J", AudioChannelKind::device_loopback, "", false, 1.0f},
                     AudioChannelInfo{2, "\xE2\x81\xA6" "Discord\xE2\x81\xA9", AudioChannelKind::app_include, "", false, 1.0f}};
  clean_beacon_names(beacon);
  EXPECT_EQ(beacon.name, "Sala" + std::string(60, 'x'));
  ASSERT_EQ(beacon.channels.size(), 2u);
  EXPECT_EQ(beacon.channels[0].name, "Juego[2J");
  EXPECT_EQ(beacon.channels[1].name, "Discord");
  EXPECT_EQ(beacon.device_id, "0123456789abcdef\xE2\x80\xAE");
}

}  // namespace
}  // namespace kq
