// The sender application's settings: the AppConfig record with its defaults, config.json, the
// process-wide copy behind the settings lock, and the changes made while the program runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kq/json.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

// What a streaming session captures.
enum class CaptureMode : std::uint8_t { dxgi = 0, wgc = 1 };
std::string_view json_name(CaptureMode value);

// Limits that every stored value keeps, whether it comes from config.json or a change.
inline constexpr std::uint32_t kMinFps = 30, kMaxFps = 120;
inline constexpr std::uint32_t kMinBitrateMbps = 10, kMaxBitrateMbps = 150;
inline constexpr float kMinReturnVolume = 0.0f, kMaxReturnVolume = 2.0f;

// All settings, in the key order of config.json.
struct AppConfig {
  std::string lang = "es";
  PeerRole role = PeerRole::sender;
  std::string device_id;
  std::string device_name;
  std::string pin;
  CaptureMode capture_mode = CaptureMode::dxgi;
  std::string target_window_title;
  std::string target_window_exe = "cod.exe";
  std::uint64_t monitor_index = 0;
  VideoCodec codec = VideoCodec::hevc;
  std::string resolution = "native";
  std::string ultrawide_fit = "crop";
  std::uint32_t fps = 60;
  std::uint32_t bitrate_mbps = 90;
  std::string hdr_mode = "auto";
  bool hdr_passthrough = false;
  bool webcam_enabled = false;
  std::string webcam_device;
  std::string webcam_resolution = "1080x608";
  std::uint32_t webcam_fps = 30;
  std::string privacy_hotkey = "Ctrl+Shift+P";
  bool return_audio_enabled = false;
  std::string return_audio_device;
  float return_audio_volume = 1.0f;
  std::string target_peer_ip;
  bool check_updates = true;

  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kAppConfigKeyCount = 26;

// The defaults, with a new random device id, a new PIN and the device name from the
// environment.
AppConfig default_config();

// config.json's text to settings. Object form (keys in any order, unknown keys skipped, a
// repeated key refused) or array form (values in key order, at most 26, missing ones from the
// defaults). Missing keys take the values of one default_config() call. Numbers are kept within
// the same limits as changes keep them (fps, bitrate_mbps, webcam_fps, return_audio_volume);
// a volume that is not finite as a 32-bit float is refused. Any error makes the whole text
// unusable.
Result<AppConfig> read_app_config(std::string_view text);

// The exact text of config.json for these settings (pretty JSON, no final line feed).
std::string config_file_text(const AppConfig& config);

// Writes config.json in the data folder (folder created; temporary file renamed over it);
// failures are silent.
void save_config(const AppConfig& config);

// The settings JSON object of the web API: the 26 keys in order, return_audio_volume widened
// to double precision.
JsonValue config_to_json(const AppConfig& config);

// Adds "role" with the role's name to an object under construction.
void write_role_entry(JsonValue& object, PeerRole role);

// A field-by-field copy.
AppConfig clone_config(const AppConfig& config);

// ---- The process-wide settings ----

// A copy of the process-wide settings (created from default_config() on first use when the
// start-up has not installed any).
AppConfig config_snapshot();

// Makes `config` the process-wide settings unless they exist already.
void install_config(const AppConfig& config);

// Changes the process-wide settings under the settings lock, then saves a copy to config.json
// after releasing it; returns that copy. The change must not block or take other locks.
AppConfig update_config(const std::function<void(AppConfig&)>& change);

// Applies a settings patch from the web page (only known keys of the expected JSON type;
// numbers clamped, enumerations defaulted, names and addresses trimmed); saves; returns the
// settings after the change. The PIN, the device id and the privacy hotkey are never changed.
AppConfig apply_settings_patch(const JsonValue& patch);

// Applies a patch to a settings value (the pure part of apply_settings_patch).
void patch_config(AppConfig& config, const JsonValue& patch);

// Stores the PIN unchanged; saves; returns the settings.
AppConfig set_pin(const std::string& pin);

// Stores the address unchanged (not trimmed) as target_peer_ip; saves; returns the settings.
AppConfig set_target_peer_ip(const std::string& ip);

// ---- Start-up ----

// An empty device id gets random_hex(8); a PIN that is not exactly 4 bytes long a new PIN; a
// device name that clean_device_name changes its cleaned form ("Mi-PC" when nothing is left).
void apply_identity_rule(AppConfig& config);

// Reads config.json from the data folder; when it is missing or unusable the defaults are
// used (an unusable file is first kept as config.json.bad, and when it cannot be moved aside
// the file is left alone and nothing is written). Applies the identity rule and the role from
// the command line, saves and returns the result.
AppConfig load_config_file(std::optional<PeerRole> role_override = std::nullopt);

// load_config_file, then install_config; returns the process-wide settings.
AppConfig load_startup_config(std::optional<PeerRole> role_override = std::nullopt);

}  // namespace kq
