#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config_test_support.h"
#include "kq/core/files.h"
#include "kq/json.h"
#include "shell/tray_actions.h"
#include "resources/assets.h"

namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// The built-in icon: an ICO file whose seven images (16 to 256 pixels) are PNG pictures.
TEST(TrayIcon, TheBuiltInIconHoldsSevenPngImages) {
  auto icon = kq::embedded_asset("kqstreamer_cian.ico");
  ASSERT_TRUE(icon.has_value());
  const std::string bytes(*icon);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
  ASSERT_EQ(static_cast<unsigned char>(bytes[4]), 7);
  const std::vector<unsigned> sizes = {16, 24, 32, 48, 64, 128, 256};
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const unsigned width = static_cast<unsigned char>(bytes[entry]);
    EXPECT_EQ(width == 0 ? 256u : width, sizes[i]);
    const std::uint32_t length = le32(bytes, entry + 8);
    const std::uint32_t offset = le32(bytes, entry + 12);
    ASSERT_LE(static_cast<std::uint64_t>(offset) + length, bytes.size());
    EXPECT_EQ(bytes.substr(offset, 8), "\x89PNG\r\n\x1a\n");
    // The picture's own width, big-endian in its header.
    const std::uint32_t png_width = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 18])) << 8) |
                                    static_cast<unsigned char>(bytes[offset + 19]);
    EXPECT_EQ(png_width, sizes[i]);
  }
}

TEST(TrayIcon, LookupOrderAndTheWrittenFallback) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("kq_trayicon_" + std::to_string(random()));
  const fs::path program = root / "program";
  const fs::path data = root / "data";
  fs::create_directories(program / "assets");
  // Nothing anywhere: the built-in icon is written into the data folder (created) and used.
  const fs::path written = kq::find_tray_icon(program, data);
  EXPECT_EQ(written, data / "kqstreamer_cian.ico");
  EXPECT_EQ(kq::read_file(written).value_or(""), std::string(*kq::embedded_asset("kqstreamer_cian.ico")));
  // Program folder before the data folder; its assets folder first of all.
  ASSERT_TRUE(kq::write_file_replace(program / "kqstreamer_cian.ico", "p"));
  EXPECT_EQ(kq::find_tray_icon(program, data), program / "kqstreamer_cian.ico");
  ASSERT_TRUE(kq::write_file_replace(program / "assets" / "kqstreamer_cian.ico", "a"));
  EXPECT_EQ(kq::find_tray_icon(program, data), program / "assets" / "kqstreamer_cian.ico");
  fs::remove_all(root);
}

TEST(TrayActions, AutostartRepliesAreReadDefensively) {
  struct Case {
    const char* json;
    bool enabled;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {R"({"supported":true,"enabled":true,"msg":""})", true, ""},
      {R"({"supported":true,"enabled":false,"msg":"x"})", false, "x"},
      {R"({"enabled":"true","msg":5})", false, ""},
      {R"({"ok":true,"msg":"KQ Streamer ya no se abrirá al iniciar Windows."})", false,
       "KQ Streamer ya no se abrirá al iniciar Windows."},
      {R"([true])", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = kq::parse_json(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(kq::autostart_flag(*parsed), c.enabled) << c.json;
    EXPECT_EQ(kq::autostart_message(*parsed), c.msg) << c.json;
  }
}

TEST(TrayActions, StreamingItemStartsStopsAndReportsARefusal) {
  std::atomic<bool> receiver{false};
  std::vector<std::thread> sessions;
  kq::StreamerEnv env;
  env.run_demo = [](const kq::StopFlag& stop) {
    while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  env.role_is_receiver = [&] { return receiver.load(); };
  env.spawn = [&](std::function<void()> body) { sessions.emplace_back(std::move(body)); };
  kq::StreamerControl control(env);
  control.set_demo(true);
  std::vector<std::string> balloons;
  const kq::TrayBalloon balloon = [&](const std::string& text) { balloons.push_back(text); };

  kq::tray_toggle_streaming(control, balloon);
  EXPECT_TRUE(control.streaming());
  kq::tray_toggle_streaming(control, balloon);
  EXPECT_FALSE(control.streaming());
  receiver = true;
  kq::tray_toggle_streaming(control, balloon);
  EXPECT_FALSE(control.streaming());
  EXPECT_EQ(balloons, (std::vector<std::string>{"Transmitiendo a red local.", "Transmisión detenida.",
                                                "Esta computadora está en modo PC de Streaming (receptor)."}));
  for (auto& session : sessions) session.join();
}

using TrayObsAlerts = kq::testing_support::DataFolderTest;

// The return-audio item flips the setting, saves it to config.json and says which way it went.
TEST_F(TrayObsAlerts, FlipsSavesAndReports) {
  std::vector<std::string> balloons;
  const kq::TrayBalloon balloon = [&](const std::string& text) { balloons.push_back(text); };
  const bool before = kq::config_snapshot().return_audio_enabled;
  kq::tray_toggle_obs_alerts(balloon);
  auto saved = kq::parse_json(kq::testing_support::file_text(folder() / "config.json"));
  ASSERT_TRUE(saved);
  ASSERT_NE(saved->find("return_audio_enabled"), nullptr);
  EXPECT_EQ(saved->find("return_audio_enabled")->as_bool(), !before);
  kq::tray_toggle_obs_alerts(balloon);
  EXPECT_EQ(kq::config_snapshot().return_audio_enabled, before);
  const char* on = "Retorno de alertas OBS activado.";
  const char* off = "Retorno de alertas OBS silenciado.";
  EXPECT_EQ(balloons, (std::vector<std::string>{before ? off : on, before ? on : off}));
}

TEST(TrayActions, PrivacyBalloonsFollowTheFlag) {
  std::vector<std::string> balloons;
  const kq::TrayBalloon balloon = [&](const std::string& text) { balloons.push_back(text); };
  kq::tray_toggle_privacy(balloon);
  kq::tray_toggle_privacy(balloon);
  ASSERT_EQ(balloons.size(), 2u);
  // Whatever the flag was before, the two flips report both states, in turn.
  const bool first_on = balloons[0] == "Modo privacidad ACTIVADO.";
  EXPECT_EQ(balloons[0], first_on ? "Modo privacidad ACTIVADO." : "Modo privacidad desactivado.");
  EXPECT_EQ(balloons[1], first_on ? "Modo privacidad desactivado." : "Modo privacidad ACTIVADO.");
}

}  // namespace
