#include "kq/proto/device_name.h"

#include <gtest/gtest.h>

#include <string>

#include "kq/proto/beacon.h"

namespace kq {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Names another computer could announce, and what every list shows of them.
TEST(DeviceName, HostileNamesAreCleanedForShowing) {
  const std::string sixty_four_a(64, 'a');
  const std::string sixty_four_enye = repeat("\xC3\xB1", 64);  // U+00F1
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
      {"CR and LF", "PC\r\n[CONTROL] Emparejado", "PC [CONTROL] Emparejado"},
      {"line feed between words", "ROJO\nLinea2", "ROJO Linea2"},
      {"tab and DEL", "P\tC\x7F", "P C"},
      {"breaks and controls among them, one space", "A\r\x1B\n\t\xE2\x80\x8B\nB", "A B"},
      {"break beside a space adds none", "A \nB C\t D", "A B C D"},
      {"breaks at the ends", "\t\nPC\r\n", "PC"},
      {"C1 controls", "A\xC2\x80" "B\xC2\x9F" "C\xC2\xA0" "D", "ABC\xC2\xA0" "D"},
      {"white space trimmed", "  \xE2\x80\xAE PC  ", "PC"},
      {"zero-width space, joiners, word joiner, byte-order mark",
       "Sala\xE2\x80\x8B" "de\xE2\x80\x8C" "jue\xE2\x80\x8D" "gos\xE2\x81\xA0\xEF\xBB\xBF", "Saladejuegos"},
      {"soft hyphen", "Jue\xC2\xAD" "gos", "Juegos"},
      {"Mongolian vowel separator", "PC\xE1\xA0\x8E" "1", "PC1"},
      {"Hangul fillers", "\xE3\x85\xA4" "PC\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "PC"},
      {"only a filler", "\xE3\x85\xA4", ""},
      {"blank braille pattern kept", "PC\xE2\xA0\x80", "PC\xE2\xA0\x80"},
      {"tag characters", "PC\xF3\xA0\x81\x81\xF3\xA0\x81\x82\xF3\xA0\x80\x81", "PC"},
      {"line and paragraph separators", "A\xE2\x80\xA8" "B\xE2\x80\xA9" "C", "A B C"},
      {"vertical tab and form feed", "AZUL\x0B" "VERDE\x0C" "NEGRO", "AZUL VERDE NEGRO"},
      {"next line", "AZUL\xC2\x85" "VERDE", "AZUL VERDE"},
      {"every kind of line break in one run, one space",
       "A\r\n\x0B\x0C\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\tB", "A B"},
      {"line breaks at the ends", "\x0B\xE2\x80\xA9PC\xC2\x85\x0C", "PC"},
      {"other C0 and C1 controls are no line breaks", "A\x1C" "B\x1E" "C\xC2\x84" "D", "ABCD"},
      {"combining grapheme joiner", "PC\xCD\x8F" "1\xCD\x8F", "PC1"},
      {"combining grapheme joiners are no marks of a pile",
       "e\xCD\x8F\xCC\x81\xCD\x8F\xCC\x81\xCC\x81\xCC\x81", "e\xCC\x81\xCC\x81\xCC\x81"},
      {"other format characters", "1\xD8\x80" "2\xEF\xBF\xB9" "3\xF0\x9D\x85\xB3", "123"},
      {"55 marks on one letter, 3 kept", "Z" + repeat("\xCC\x81", 55) + "algo", "Z" + repeat("\xCC\x81", 3) + "algo"},
      {"enclosing marks count too", "A" + repeat("\xE2\x83\x9D", 9) + "B", "A" + repeat("\xE2\x83\x9D", 3) + "B"},
      {"hidden characters inside a pile do not end it",
       "a" + repeat("\xCC\x80\xE2\x80\x8D", 5), "a" + repeat("\xCC\x80", 3)},
      {"three marks kept on each letter", "e\xCC\xA3\xCC\x82\xCC\x81" "e\xCC\x81", "e\xCC\xA3\xCC\x82\xCC\x81" "e\xCC\x81"},
      {"spacing marks are letters",
       "\xE0\xA4\x95\xE0\xA4\xBE\xE0\xA4\xBE\xE0\xA4\xBE\xE0\xA4\xBE",
       "\xE0\xA4\x95\xE0\xA4\xBE\xE0\xA4\xBE\xE0\xA4\xBE\xE0\xA4\xBE"},
      {"emoji with variation selector and keycap", "\xE2\x9D\xA4\xEF\xB8\x8F" "1\xEF\xB8\x8F\xE2\x83\xA3",
       "\xE2\x9D\xA4\xEF\xB8\x8F" "1\xEF\xB8\x8F\xE2\x83\xA3"},
      {"only controls", "\r\n\x1B\xE2\x80\xAE", ""},
      {"5,000 characters", std::string(5000, 'a'), sixty_four_a},
      {"5,000 two-byte characters, never cut inside one", repeat("\xC3\xB1", 5000), sixty_four_enye},
      {"controls do not count towards the 64", std::string(100, '\x01') + sixty_four_a + "b", sixty_four_a},
      {"cut at 64, then trimmed", std::string(63, 'a') + " b", std::string(63, 'a')},
      {"dropped marks do not count towards the 64", "a" + repeat("\xCC\x81", 200) + std::string(70, 'b'),
       "a" + repeat("\xCC\x81", 3) + std::string(60, 'b')},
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
  EXPECT_EQ(beacon.name, "Sala " + std::string(59, 'x'));
  ASSERT_EQ(beacon.channels.size(), 2u);
  EXPECT_EQ(beacon.channels[0].name, "Juego[2J");
  EXPECT_EQ(beacon.channels[1].name, "Discord");
  EXPECT_EQ(beacon.device_id, "0123456789abcdef\xE2\x80\xAE");
}

}  // namespace
}  // namespace kq
