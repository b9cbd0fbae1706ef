#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/data_file.h"
#include "config/settings.h"
#include "config_test_support.h"

namespace kq {
namespace {

using testing_support::DataFolderTest;
using testing_support::file_text;
using testing_support::set_env;

class NameGuard {
 public:
  NameGuard() : computer_(get_env("COMPUTERNAME")), host_(get_env("HOSTNAME")) {
    set_env("COMPUTERNAME", std::string("PC-Prueba"));
  }
  ~NameGuard() {
    set_env("COMPUTERNAME", computer_);
    set_env("HOSTNAME", host_);
  }

 private:
  std::optional<std::string> computer_, host_;
};

std::string expected_default_file(const AppConfig& c) {
  return "{\n"
         "  \"lang\": \"es\",\n"
         "  \"role\": \"sender\",\n"
         "  \"device_id\": \"" + c.device_id + "\",\n"
         "  \"device_name\": \"PC-Prueba\",\n"
         "  \"pin\": \"" + c.pin + "\",\n"
         "  \"capture_mode\": \"dxgi\",\n"
         "  \"target_window_title\": \"\",\n"
         "  \"target_window_exe\": \"cod.exe\",\n"
         "  \"monitor_index\": 0,\n"
         "  \"codec\": \"hevc\",\n"
         "  \"resolution\": \"native\",\n"
         "  \"ultrawide_fit\": \"crop\",\n"
         "  \"fps\": 60,\n"
         "  \"bitrate_mbps\": 90,\n"
         "  \"hdr_mode\": \"auto\",\n"
         "  \"hdr_passthrough\": false,\n"
         "  \"webcam_enabled\": false,\n"
         "  \"webcam_device\": \"\",\n"
         "  \"webcam_resolution\": \"1080x608\",\n"
         "  \"webcam_fps\": 30,\n"
         "  \"privacy_hotkey\": \"Ctrl+Shift+P\",\n"
         "  \"return_audio_enabled\": false,\n"
         "  \"return_audio_device\": \"\",\n"
         "  \"return_audio_volume\": 1.0,\n"
         "  \"target_peer_ip\": \"\",\n"
         "  \"check_updates\": true\n"
         "}";
}

TEST(DefaultConfig, FileBytesAreExact) {
  NameGuard names;
  const AppConfig config = default_config();
  EXPECT_TRUE(std::regex_match(config.device_id, std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(config.pin, std::regex("[0-9]{4}")));
  EXPECT_EQ(config_file_text(config), expected_default_file(config));
  // Each call draws a new identity.
  EXPECT_NE(default_config().device_id, config.device_id);
}

TEST(ReadAppConfig, MissingKeysTakeTheDefaults) {
  NameGuard names;
  Result<AppConfig> empty = read_app_config("{}");
  ASSERT_TRUE(empty.ok());
  AppConfig expected = default_config();
  expected.device_id = empty->device_id;
  expected.pin = empty->pin;
  EXPECT_EQ(*empty, expected);
  EXPECT_EQ(empty->device_id.size(), 16u);

  Result<AppConfig> receiver = read_app_config(R"(  {"role": "receiver"} )");
  ASSERT_TRUE(receiver.ok());
  EXPECT_EQ(receiver->role, PeerRole::receiver);
  EXPECT_EQ(receiver->fps, 60u);
  EXPECT_EQ(receiver->device_name, "PC-Prueba");

  // A whole file written by the program reads back to the same settings.
  AppConfig changed = default_config();
  changed.role = PeerRole::both;
  changed.capture_mode = CaptureMode::wgc;
  changed.codec = VideoCodec::av1;
  changed.monitor_index = 18446744073709551615ull;
  changed.device_name = "Sala \xC3\xB1 \"1\"";
  changed.return_audio_volume = 0.8f;
  changed.check_updates = false;
  Result<AppConfig> back = read_app_config(config_file_text(changed));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, changed);
}

TEST(ReadAppConfig, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {
      {R"({"return_audio_volume": 1})", true},
      {R"({"return_audio_volume": 0.5e0})", true},
      {R"({"codec": {"av1": null}})", true},
      {R"({"unknown": {"deep": [1, {"x": null}]}, "lang": "en"})", true},
      {R"(["en", "both"])", true},
      {"[]", true},
      {"{}\r\n\t ", true},
      {R"({"fps": 60.0})", false},
      {R"({"fps": -1})", false},
      {R"({"fps": 4294967296})", false},
      {R"({"fps": 6e1})", false},
      {R"({"fps": "60"})", false},
      {R"({"capture_mode": "window"})", false},
      {R"({"role": "Receiver"})", false},
      {R"({"codec": 0})", false},
      {R"({"codec": {"av1": 1}})", false},
      {R"({"lang": null})", false},
      {R"({"lang": "es", "lang": "en"})", false},
      {R"({"return_audio_volume": 1e39})", false},
      {R"({"return_audio_volume": "1"})", false},
      {R"({"unknown": [1, }})", false},
      {R"({} {})", false},
      {R"({}x)", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"es\"", false},
      {"", false},
      {"[\"es\", \"sender\", \"id\", \"name\", \"1234\", \"dxgi\", \"\", \"cod.exe\", 0, \"hevc\", "
       "\"native\", \"crop\", 60, 90, \"auto\", false, false, \"\", \"1080x608\", 30, \"Ctrl\", "
       "false, \"\", 1.0, \"\", true, 0]",
       false},
      {R"(["en", 5])", false},
  };
  for (const Case& c : cases) {
    Result<AppConfig> result = read_app_config(c.text);
    EXPECT_EQ(result.ok(), c.usable) << c.text << (result.ok() ? "" : " -> " + result.error_text());
  }
  Result<AppConfig> array = read_app_config(R"(["en", "both"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->lang, "en");
  EXPECT_EQ(array->role, PeerRole::both);
  EXPECT_EQ(array->fps, 60u);
  EXPECT_EQ(read_app_config(R"({"codec": {"av1": null}})")->codec, VideoCodec::av1);
  EXPECT_EQ(read_app_config(R"({"return_audio_volume": 1})")->return_audio_volume, 1.0f);
}

// Values read from config.json keep the limits that changes keep, so no later stage sees a
// frame rate of 0 or a volume beyond the range.
TEST(ReadAppConfig, NumbersAreClampedLikeChanges) {
  struct Case {
    const char* text;
    std::uint32_t fps, bitrate, webcam_fps;
    float volume;
  };
  const Case cases[] = {
      {R"({})", 60, 90, 30, 1.0f},
      {R"({"fps": 0, "bitrate_mbps": 0, "webcam_fps": 0, "return_audio_volume": 0})", 30, 10, 30, 0.0f},
      {R"({"fps": 10, "bitrate_mbps": 5, "webcam_fps": 45, "return_audio_volume": -1})", 30, 10, 30, 0.0f},
      {R"({"fps": 500, "bitrate_mbps": 200, "webcam_fps": 144, "return_audio_volume": 3})", 120, 150, 60, 2.0f},
      {R"({"fps": 4294967295, "bitrate_mbps": 4294967295, "webcam_fps": 60, "return_audio_volume": 1e38})", 120, 150, 60, 2.0f},
      {R"({"fps": 30, "bitrate_mbps": 10, "webcam_fps": 59, "return_audio_volume": 2})", 30, 10, 30, 2.0f},
      {R"({"fps": 120, "bitrate_mbps": 150, "webcam_fps": 61, "return_audio_volume": 0.25})", 120, 150, 60, 0.25f},
  };
  for (const Case& c : cases) {
    Result<AppConfig> config = read_app_config(c.text);
    ASSERT_TRUE(config.ok()) << c.text;
    EXPECT_EQ(config->fps, c.fps) << c.text;
    EXPECT_EQ(config->bitrate_mbps, c.bitrate) << c.text;
    EXPECT_EQ(config->webcam_fps, c.webcam_fps) << c.text;
    EXPECT_EQ(config->return_audio_volume, c.volume) << c.text;
  }
}

TEST(PatchConfig, TableOfChanges) {
  struct Case {
    const char* patch;
    std::function<void(AppConfig&)> expect;  // applied to the base to get the expected result
  };
  const std::vector<Case> cases = {
      {R"({"fps": 10})", [](AppConfig& c) { c.fps = 30; }},
      {R"({"fps": 500})", [](AppConfig& c) { c.fps = 120; }},
      {R"({"fps": 18446744073709551615})", [](AppConfig& c) { c.fps = 120; }},
      {R"({"fps": "60"})", [](AppConfig&) {}},
      {R"({"fps": 60.5})", [](AppConfig&) {}},
      {R"({"fps": 75.0})", [](AppConfig&) {}},
      {R"({"fps": -40})", [](AppConfig&) {}},
      {R"({"bitrate_mbps": 5})", [](AppConfig& c) { c.bitrate_mbps = 10; }},
      {R"({"bitrate_mbps": 200})", [](AppConfig& c) { c.bitrate_mbps = 150; }},
      {R"({"webcam_fps": 45})", [](AppConfig& c) { c.webcam_fps = 30; }},
      {R"({"webcam_fps": 144})", [](AppConfig& c) { c.webcam_fps = 60; }},
      {R"({"hdr_mode": "HDR"})", [](AppConfig& c) { c.hdr_mode = "auto"; c.hdr_passthrough = false; }},
      {R"({"hdr_mode": "hdr"})", [](AppConfig& c) { c.hdr_mode = "hdr"; c.hdr_passthrough = true; }},
      {R"({"hdr_passthrough": false, "hdr_mode": "hdr"})", [](AppConfig& c) { c.hdr_mode = "hdr"; }},
      {R"({"hdr_mode": "sdr", "hdr_passthrough": true})", [](AppConfig& c) { c.hdr_mode = "sdr"; c.hdr_passthrough = true; }},
      {R"({"role": "Receiver"})", [](AppConfig& c) { c.role = PeerRole::sender; }},
      {R"({"role": "receiver"})", [](AppConfig& c) { c.role = PeerRole::receiver; }},
      {R"({"role": "both"})", [](AppConfig& c) { c.role = PeerRole::both; }},
      {R"({"capture_mode": "wgc"})", [](AppConfig& c) { c.capture_mode = CaptureMode::wgc; }},
      {R"({"capture_mode": "WGC"})", [](AppConfig& c) { c.capture_mode = CaptureMode::dxgi; }},
      {R"({"codec": "h264"})", [](AppConfig& c) { c.codec = VideoCodec::h264; }},
      {R"({"codec": "vp9"})", [](AppConfig& c) { c.codec = VideoCodec::hevc; }},
      {R"({"device_name": "   "})", [](AppConfig&) {}},
      {"{\"device_name\": \"\\u3000 Sala\\u00a0\\n\"}", [](AppConfig& c) { c.device_name = "Sala"; }},
      // Control characters (C0, DEL, C1) are taken out; what is left is trimmed.
      {"{\"device_name\": \"Sa\\u0000la\\u001b[2J\\u007f\\u0085 \\u00e9\\r\"}",
       [](AppConfig& c) { c.device_name = "Sala[2J \xC3\xA9"; }},
      {"{\"device_name\": \"\\u0000\\u0007\\u009f\"}", [](AppConfig&) {}},
      // Bidirectional controls are taken out too; a name that only had them is no change.
      {"{\"device_name\": \"\\u202eSala\\u2066 1\\u200f\\u061c\"}", [](AppConfig& c) { c.device_name = "Sala 1"; }},
      {"{\"device_name\": \"\\u202a\\u202b\\u202c\\u202d\\u2067\\u2068\\u2069\\u200e\"}", [](AppConfig&) {}},
      {R"({"target_peer_ip": " "})", [](AppConfig& c) { c.target_peer_ip = ""; }},
      {R"({"target_peer_ip": " 192.168.1.20\t"})", [](AppConfig& c) { c.target_peer_ip = "192.168.1.20"; }},
      {R"({"return_audio_volume": -1})", [](AppConfig& c) { c.return_audio_volume = 0.0f; }},
      {R"({"return_audio_volume": 3})", [](AppConfig& c) { c.return_audio_volume = 2.0f; }},
      {R"({"return_audio_volume": 0.8})", [](AppConfig& c) { c.return_audio_volume = 0.8f; }},
      {R"({"return_audio_volume": 1e300})", [](AppConfig& c) { c.return_audio_volume = 2.0f; }},
      {R"({"return_audio_volume": 1e39})", [](AppConfig& c) { c.return_audio_volume = 2.0f; }},
      {R"({"return_audio_volume": -1e39})", [](AppConfig& c) { c.return_audio_volume = 0.0f; }},
      {R"({"pin": "9999", "device_id": "x", "privacy_hotkey": "F1"})", [](AppConfig&) {}},
      {R"({"monitor_index": 3, "lang": "en", "resolution": "1440p", "ultrawide_fit": "bars"})",
       [](AppConfig& c) { c.monitor_index = 3; c.lang = "en"; c.resolution = "1440p"; c.ultrawide_fit = "bars"; }},
      {R"({"webcam_enabled": true, "webcam_device": "cam", "webcam_resolution": "1280x720"})",
       [](AppConfig& c) { c.webcam_enabled = true; c.webcam_device = "cam"; c.webcam_resolution = "1280x720"; }},
      {R"({"return_audio_enabled": true, "return_audio_device": "dev", "check_updates": false})",
       [](AppConfig& c) { c.return_audio_enabled = true; c.return_audio_device = "dev"; c.check_updates = false; }},
      {R"({"target_window_exe": "game.exe", "target_window_title": " T "})",
       [](AppConfig& c) { c.target_window_exe = "game.exe"; c.target_window_title = " T "; }},
      {R"({"webcam_enabled": 1, "check_updates": "no", "lang": 5})", [](AppConfig&) {}},
      {R"([{"fps": 30}])", [](AppConfig&) {}},
      {R"(null)", [](AppConfig&) {}},
  };
  AppConfig base = default_config();
  base.fps = 75;
  base.target_peer_ip = "10.0.0.2";
  base.device_name = "Original";
  for (const Case& c : cases) {
    AppConfig actual = base;
    patch_config(actual, parse_json(c.patch).value());
    AppConfig expected = base;
    c.expect(expected);
    EXPECT_EQ(actual, expected) << c.patch;
  }
}

TEST(PatchConfig, DeviceNamesAreCutToSixtyFourCharactersNeverInsideOne) {
  struct Case {
    std::string name;
    std::string expected;
  };
  std::string e_acute;
  for (int i = 0; i < 64; ++i) e_acute += "\xC3\xA9";
  const Case cases[] = {
      {std::string(70000, 'x'), std::string(64, 'x')},
      {"  " + std::string(63, 'a') + " b", std::string(63, 'a')},  // the cut leaves no trailing space
      {e_acute + "\xC3\xA9\xC3\xA9", e_acute},                      // 64 two-byte characters
      {std::string(63, 'a') + "\xF0\x9F\x8E\xAE" + "zz", std::string(63, 'a') + "\xF0\x9F\x8E\xAE"},
  };
  for (const Case& c : cases) {
    AppConfig config = default_config();
    JsonValue patch = JsonValue::object();
    patch.set("device_name", JsonValue(c.name));
    patch_config(config, patch);
    EXPECT_EQ(config.device_name, c.expected) << c.name.substr(0, 80);
  }
}

TEST(ConfigToJson, KeysInOrderAndVolumeWidened) {
  AppConfig config = default_config();
  config.return_audio_volume = 0.8f;
  config.role = PeerRole::receiver;
  const std::string text = to_json_compact(config_to_json(config));
  EXPECT_NE(text.find(R"("return_audio_volume":0.800000011920929,)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"({"lang":"es","role":"receiver","device_id":")"), 0u) << text;
  // The file keeps the short form.
  EXPECT_NE(config_file_text(config).find("\"return_audio_volume\": 0.8,"), std::string::npos);
  JsonValue object = config_to_json(config);
  ASSERT_EQ(object.size(), kAppConfigKeyCount);

  JsonValue entry = JsonValue::object();
  write_role_entry(entry, PeerRole::both);
  EXPECT_EQ(to_json_compact(entry), R"({"role":"both"})");
}

using ProcessSettings = DataFolderTest;

TEST_F(ProcessSettings, ChangesAreSavedAtOnce) {
  AppConfig after = apply_settings_patch(parse_json(R"({"fps": 10, "lang": "en"})").value());
  EXPECT_EQ(after.fps, 30u);
  EXPECT_EQ(after.lang, "en");
  EXPECT_EQ(config_snapshot(), after);
  EXPECT_EQ(file_text(folder() / "config.json"), config_file_text(after));

  // A patch that changes nothing still writes the file.
  std::filesystem::remove(folder() / "config.json");
  AppConfig same = apply_settings_patch(parse_json(R"({"pin": "0000"})").value());
  EXPECT_EQ(same, after);
  EXPECT_EQ(file_text(folder() / "config.json"), config_file_text(after));

  AppConfig pinned = set_pin("123456");
  EXPECT_EQ(pinned.pin, "123456");
  AppConfig peer = set_target_peer_ip(" 10.0.0.9 ");
  EXPECT_EQ(peer.target_peer_ip, " 10.0.0.9 ");
  EXPECT_EQ(read_app_config(file_text(folder() / "config.json"))->target_peer_ip, " 10.0.0.9 ");
}

TEST_F(ProcessSettings, EightThreadsSavingAtOnceNeverLeaveAnUnreadableFile) {
  (void)apply_settings_patch(JsonValue::object());
  const std::filesystem::path file = folder() / "config.json";
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      Result<std::string> text = read_file(file);
      if (!text) continue;  // Windows: the file is being replaced at this moment
      ++reads;
      if (!read_app_config(*text).ok()) ++unreadable;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        JsonValue patch = JsonValue::object();
        patch.set("fps", JsonValue::from_u64(30 + static_cast<std::uint64_t>(t)));
        patch.set("device_name", JsonValue("hilo " + std::to_string(t) + " " + std::string(t * 50, 'x')));
        (void)apply_settings_patch(patch);
        (void)set_pin(std::to_string(1000 + t * 100 + i));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The newest change is the one on disk.
  EXPECT_EQ(file_text(file), config_file_text(config_snapshot()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder())) ++entries;
  EXPECT_EQ(entries, 1u);
}

#ifndef _WIN32
TEST_F(ProcessSettings, OnlyItsOwnerMayReadConfigJson) {
  // It holds the PIN. Also a file that was readable by everyone before is narrowed.
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(write_file_replace(folder() / "config.json", "{}").ok());
  ASSERT_EQ(::chmod((folder() / "config.json").c_str(), 0644), 0);
  for (int round = 0; round < 2; ++round) {
    if (round == 0) (void)load_config_file();
    if (round == 1) (void)apply_settings_patch(parse_json(R"({"fps": 60})").value());
    struct stat info {};
    ASSERT_EQ(::stat((folder() / "config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << round;
  }
}
#endif

using StartupConfig = DataFolderTest;

TEST_F(StartupConfig, MissingFileGivesTheDefaultsWrittenAtOnce) {
  NameGuard names;
  AppConfig config = load_config_file();
  EXPECT_EQ(file_text(folder() / "config.json"), expected_default_file(config));
  EXPECT_FALSE(std::filesystem::exists(folder() / "config.json.bad"));
  // The next start keeps the same identity.
  AppConfig again = load_config_file(PeerRole::both);
  EXPECT_EQ(again.device_id, config.device_id);
  EXPECT_EQ(again.pin, config.pin);
  EXPECT_EQ(again.role, PeerRole::both);
  EXPECT_EQ(read_app_config(file_text(folder() / "config.json"))->role, PeerRole::both);
}

TEST_F(StartupConfig, UnreadableFileIsKeptAsBadBeforeTheDefaults) {
  std::filesystem::create_directories(folder());
  const std::string broken = R"({"device_id": "feedfacecafebeef", "pin": "4321", "fps": 60.0})";
  ASSERT_TRUE(write_file_replace(folder() / "config.json", broken).ok());
  AppConfig config = load_config_file();
  EXPECT_NE(config.device_id, "feedfacecafebeef");
  EXPECT_EQ(file_text(folder() / "config.json.bad"), broken);
  EXPECT_EQ(file_text(folder() / "config.json"), config_file_text(config));
}

TEST_F(StartupConfig, IdentityRule) {
  struct Case {
    std::string file_pin, file_id;
    bool pin_kept, id_kept;
  };
  const Case cases[] = {
      {"1234", "abc", true, true},
      {"abcd", "abc", true, true},
      {"\xC3\xB1\xC3\xB1", "abc", true, true},  // two two-byte characters: 4 bytes
      {"12345", "abc", false, true},
      {"", "", false, false},
      {"123", "abc", false, true},
  };
  std::filesystem::create_directories(folder());
  for (const Case& c : cases) {
    JsonValue file = JsonValue::object();
    file.set("device_id", JsonValue(c.file_id));
    file.set("pin", JsonValue(c.file_pin));
    ASSERT_TRUE(write_file_replace(folder() / "config.json", to_json_pretty(file)).ok());
    AppConfig config = load_config_file();
    EXPECT_EQ(config.pin == c.file_pin, c.pin_kept) << c.file_pin;
    EXPECT_EQ(config.pin.size(), 4u);
    EXPECT_EQ(config.device_id == c.file_id, c.id_kept) << c.file_id;
    EXPECT_FALSE(config.device_id.empty());
  }
}

TEST_F(StartupConfig, InstalledSettingsAreTheProcessWideOnes) {
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(write_file_replace(folder() / "config.json", R"({"lang": "en"})").ok());
  AppConfig config = load_startup_config();
  // Whatever came first in this process, the process-wide settings and the file agree.
  EXPECT_EQ(config, config_snapshot());
}

}  // namespace
}  // namespace kq
