#include "config/settings.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <mutex>

#include "config/data_file.h"
#include "config/data_folder.h"
#include "config/identity.h"
#include "config/log.h"
#include "kq/proto/device_name.h"
#include "kq/core/files.h"
#include "kq/proto/crypto.h"

namespace kq {
namespace {

constexpr std::array<std::string_view, kAppConfigKeyCount> kKeys{
    "lang",          "role",              "device_id",         "device_name",
    "pin",           "capture_mode",      "target_window_title", "target_window_exe",
    "monitor_index", "codec",             "resolution",        "ultrawide_fit",
    "fps",           "bitrate_mbps",      "hdr_mode",          "hdr_passthrough",
    "webcam_enabled", "webcam_device",    "webcam_resolution", "webcam_fps",
    "privacy_hotkey", "return_audio_enabled", "return_audio_device", "return_audio_volume",
    "target_peer_ip", "check_updates"};

constexpr std::array<std::string_view, 2> kCaptureModeNames{"dxgi", "wgc"};

// ---- Limits shared by config.json and changes ----

std::uint32_t clamp_u64(std::uint64_t value, std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, low, high));
}
std::uint32_t limit_fps(std::uint64_t value) { return clamp_u64(value, kMinFps, kMaxFps); }
std::uint32_t limit_bitrate(std::uint64_t value) {
  return clamp_u64(value, kMinBitrateMbps, kMaxBitrateMbps);
}
std::uint32_t limit_webcam_fps(std::uint64_t value) { return value < 60 ? 30 : 60; }
float limit_volume(float value) {
  if (std::isnan(value)) return 1.0f;
  return std::clamp(value, kMinReturnVolume, kMaxReturnVolume);
}

void enforce_limits(AppConfig& config) {
  config.fps = limit_fps(config.fps);
  config.bitrate_mbps = limit_bitrate(config.bitrate_mbps);
  config.webcam_fps = limit_webcam_fps(config.webcam_fps);
  config.return_audio_volume = limit_volume(config.return_audio_volume);
}

// ---- Readers of config.json's values ----

Error type_error(std::string_view key, std::string_view expected) {
  return make_error(key, std::string("expected ") + std::string(expected));
}

bool is_plain_unsigned(const JsonValue& value) {
  return value.is_number() && value.number_form() == JsonValue::NumberForm::Unsigned;
}

Status read_text(const JsonValue& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return type_error(key, "a string");
  out = value.as_string();
  return ok_status();
}

Status read_bool(const JsonValue& value, std::string_view key, bool& out) {
  if (!value.is_bool()) return type_error(key, "a boolean");
  out = value.as_bool();
  return ok_status();
}

Status read_u64(const JsonValue& value, std::string_view key, std::uint64_t max,
                std::uint64_t& out) {
  if (!is_plain_unsigned(value) || *value.as_u64() > max) {
    return type_error(key, "an unsigned integer in range");
  }
  out = *value.as_u64();
  return ok_status();
}

Status read_u32(const JsonValue& value, std::string_view key, std::uint32_t& out) {
  std::uint64_t wide = 0;
  Status status = read_u64(value, key, UINT32_MAX, wide);
  if (status) out = static_cast<std::uint32_t>(wide);
  return status;
}

Status read_volume(const JsonValue& value, std::string_view key, float& out) {
  if (!value.is_number()) return type_error(key, "a number");
  const float f = static_cast<float>(*value.as_double());
  if (!std::isfinite(f)) return type_error(key, "a finite number");
  out = f;
  return ok_status();
}

// An enumeration name as a string, or a one-member object whose value is null.
Result<CaptureMode> read_capture_mode(const JsonValue& value) {
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.size() == 1 && value.as_object()[0].second.is_null()) {
    name = value.as_object()[0].first;
  } else {
    return type_error("capture_mode", "\"dxgi\" or \"wgc\"");
  }
  for (std::size_t i = 0; i < kCaptureModeNames.size(); ++i) {
    if (name == kCaptureModeNames[i]) return static_cast<CaptureMode>(i);
  }
  return make_error("capture_mode", "unknown variant `" + std::string(name) + "`");
}

template <class T>
Status take(Result<T> result, std::string_view key, T& out) {
  if (!result) return make_error(key, result.error_text());
  out = std::move(result).value();
  return ok_status();
}

Status read_field(AppConfig& c, std::size_t index, const JsonValue& v) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0: return read_text(v, key, c.lang);
    case 1: return take(read_peer_role(v), key, c.role);
    case 2: return read_text(v, key, c.device_id);
    case 3: return read_text(v, key, c.device_name);
    case 4: return read_text(v, key, c.pin);
    case 5: return take(read_capture_mode(v), key, c.capture_mode);
    case 6: return read_text(v, key, c.target_window_title);
    case 7: return read_text(v, key, c.target_window_exe);
    case 8: return read_u64(v, key, UINT64_MAX, c.monitor_index);
    case 9: return take(read_video_codec(v), key, c.codec);
    case 10: return read_text(v, key, c.resolution);
    case 11: return read_text(v, key, c.ultrawide_fit);
    case 12: return read_u32(v, key, c.fps);
    case 13: return read_u32(v, key, c.bitrate_mbps);
    case 14: return read_text(v, key, c.hdr_mode);
    case 15: return read_bool(v, key, c.hdr_passthrough);
    case 16: return read_bool(v, key, c.webcam_enabled);
    case 17: return read_text(v, key, c.webcam_device);
    case 18: return read_text(v, key, c.webcam_resolution);
    case 19: return read_u32(v, key, c.webcam_fps);
    case 20: return read_text(v, key, c.privacy_hotkey);
    case 21: return read_bool(v, key, c.return_audio_enabled);
    case 22: return read_text(v, key, c.return_audio_device);
    case 23: return read_volume(v, key, c.return_audio_volume);
    case 24: return read_text(v, key, c.target_peer_ip);
    case 25: return read_bool(v, key, c.check_updates);
  }
  return make_error("config.json", "unknown field");
}

// Copies field `index` of `from` into `to`.
void copy_field(AppConfig& to, const AppConfig& from, std::size_t index) {
  switch (index) {
    case 0: to.lang = from.lang; break;
    case 1: to.role = from.role; break;
    case 2: to.device_id = from.device_id; break;
    case 3: to.device_name = from.device_name; break;
    case 4: to.pin = from.pin; break;
    case 5: to.capture_mode = from.capture_mode; break;
    case 6: to.target_window_title = from.target_window_title; break;
    case 7: to.target_window_exe = from.target_window_exe; break;
    case 8: to.monitor_index = from.monitor_index; break;
    case 9: to.codec = from.codec; break;
    case 10: to.resolution = from.resolution; break;
    case 11: to.ultrawide_fit = from.ultrawide_fit; break;
    case 12: to.fps = from.fps; break;
    case 13: to.bitrate_mbps = from.bitrate_mbps; break;
    case 14: to.hdr_mode = from.hdr_mode; break;
    case 15: to.hdr_passthrough = from.hdr_passthrough; break;
    case 16: to.webcam_enabled = from.webcam_enabled; break;
    case 17: to.webcam_device = from.webcam_device; break;
    case 18: to.webcam_resolution = from.webcam_resolution; break;
    case 19: to.webcam_fps = from.webcam_fps; break;
    case 20: to.privacy_hotkey = from.privacy_hotkey; break;
    case 21: to.return_audio_enabled = from.return_audio_enabled; break;
    case 22: to.return_audio_device = from.return_audio_device; break;
    case 23: to.return_audio_volume = from.return_audio_volume; break;
    case 24: to.target_peer_ip = from.target_peer_ip; break;
    case 25: to.check_updates = from.check_updates; break;
  }
}

JsonValue build_object(const AppConfig& c, bool wide_volume) {
  JsonValue o = JsonValue::object();
  o.append_member("lang", JsonValue(c.lang));
  write_role_entry(o, c.role);
  o.append_member("device_id", JsonValue(c.device_id));
  o.append_member("device_name", JsonValue(c.device_name));
  o.append_member("pin", JsonValue(c.pin));
  o.append_member("capture_mode", JsonValue(json_name(c.capture_mode)));
  o.append_member("target_window_title", JsonValue(c.target_window_title));
  o.append_member("target_window_exe", JsonValue(c.target_window_exe));
  o.append_member("monitor_index", JsonValue::from_u64(c.monitor_index));
  o.append_member("codec", JsonValue(json_name(c.codec)));
  o.append_member("resolution", JsonValue(c.resolution));
  o.append_member("ultrawide_fit", JsonValue(c.ultrawide_fit));
  o.append_member("fps", JsonValue::from_u64(c.fps));
  o.append_member("bitrate_mbps", JsonValue::from_u64(c.bitrate_mbps));
  o.append_member("hdr_mode", JsonValue(c.hdr_mode));
  o.append_member("hdr_passthrough", JsonValue(c.hdr_passthrough));
  o.append_member("webcam_enabled", JsonValue(c.webcam_enabled));
  o.append_member("webcam_device", JsonValue(c.webcam_device));
  o.append_member("webcam_resolution", JsonValue(c.webcam_resolution));
  o.append_member("webcam_fps", JsonValue::from_u64(c.webcam_fps));
  o.append_member("privacy_hotkey", JsonValue(c.privacy_hotkey));
  o.append_member("return_audio_enabled", JsonValue(c.return_audio_enabled));
  o.append_member("return_audio_device", JsonValue(c.return_audio_device));
  o.append_member("return_audio_volume",
                  wide_volume ? JsonValue::from_double(static_cast<double>(c.return_audio_volume))
                              : JsonValue::from_float(c.return_audio_volume));
  o.append_member("target_peer_ip", JsonValue(c.target_peer_ip));
  o.append_member("check_updates", JsonValue(c.check_updates));
  return o;
}

std::filesystem::path config_path() { return data_folder() / "config.json"; }

// ---- The process-wide settings ----

struct SettingsState {
  std::mutex lock;
  std::optional<AppConfig> config;  // guarded by lock
  std::uint64_t generation = 0;     // guarded by lock; grows with every change
};

SettingsState& settings_state() {
  static SettingsState state;
  return state;
}

// Creates the process-wide settings from the defaults when nothing has made them yet. The
// defaults are built outside the lock.
void ensure_settings() {
  SettingsState& state = settings_state();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.config) return;
  }
  AppConfig defaults = default_config();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.config) state.config = std::move(defaults);
}

void save_generation(const AppConfig& config, std::uint64_t generation) {
  // config.json holds the PIN: only its owner may read it.
  (void)save_data_file(config_path(), config_file_text(config), FileAccess::OwnerOnly, generation);
}

// Helpers of the settings patch: a member of the expected JSON type, or nothing.
const std::string* patch_text(const JsonValue& patch, std::string_view key) {
  const JsonValue* v = patch.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}
std::optional<std::uint64_t> patch_unsigned(const JsonValue& patch, std::string_view key) {
  const JsonValue* v = patch.find(key);
  if (v == nullptr || !is_plain_unsigned(*v)) return std::nullopt;
  return v->as_u64();
}
std::optional<bool> patch_bool(const JsonValue& patch, std::string_view key) {
  const JsonValue* v = patch.find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

std::string_view json_name(CaptureMode value) {
  return kCaptureModeNames.at(static_cast<std::size_t>(value));
}

AppConfig default_config() {
  AppConfig config;
  config.device_id = random_hex(8);
  config.device_name = default_device_name();
  config.pin = new_pin();
  return config;
}

Result<AppConfig> read_app_config(std::string_view text) {
  Result<JsonValue> parsed = parse_json(text);
  if (!parsed) return parsed.error();
  const JsonValue& document = *parsed;
  AppConfig config;
  if (document.is_object()) {
    if (std::optional<std::string> repeated = document.first_repeated_key()) {
      return make_error(*repeated, "duplicate field");
    }
    std::bitset<kAppConfigKeyCount> present;
    for (const JsonValue::Member& member : document.as_object()) {
      auto key = std::find(kKeys.begin(), kKeys.end(), member.first);
      if (key == kKeys.end()) continue;
      const std::size_t index = static_cast<std::size_t>(key - kKeys.begin());
      Status status = read_field(config, index, member.second);
      if (!status) return status.error();
      present.set(index);
    }
    const AppConfig defaults = default_config();
    for (std::size_t i = 0; i < kAppConfigKeyCount; ++i) {
      if (!present.test(i)) copy_field(config, defaults, i);
    }
  } else if (document.is_array()) {
    const JsonValue::Array& values = document.as_array();
    if (values.size() > kAppConfigKeyCount) {
      return make_error("config.json", "more than 26 values");
    }
    config = default_config();
    for (std::size_t i = 0; i < values.size(); ++i) {
      Status status = read_field(config, i, values[i]);
      if (!status) return status.error();
    }
  } else {
    return make_error("config.json", "expected an object or an array");
  }
  enforce_limits(config);
  return config;
}

std::string config_file_text(const AppConfig& config) {
  return to_json_pretty(build_object(config, false));
}

void save_config(const AppConfig& config) {
  (void)save_data_file(config_path(), config_file_text(config), FileAccess::OwnerOnly);
}

JsonValue config_to_json(const AppConfig& config) { return build_object(config, true); }

void write_role_entry(JsonValue& object, PeerRole role) {
  object.append_member("role", JsonValue(json_name(role)));
}

AppConfig clone_config(const AppConfig& config) { return config; }

AppConfig config_snapshot() {
  ensure_settings();
  SettingsState& state = settings_state();
  std::lock_guard<std::mutex> guard(state.lock);
  return clone_config(*state.config);
}

void install_config(const AppConfig& config) {
  SettingsState& state = settings_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.config) state.config = config;
}

AppConfig update_config(const std::function<void(AppConfig&)>& change) {
  ensure_settings();
  SettingsState& state = settings_state();
  AppConfig copy;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    change(*state.config);
    copy = clone_config(*state.config);
    generation = ++state.generation;
  }
  save_generation(copy, generation);
  return copy;
}

void patch_config(AppConfig& c, const JsonValue& patch) {
  if (!patch.is_object()) return;
  if (const std::string* v = patch_text(patch, "lang")) c.lang = *v;
  if (const std::string* v = patch_text(patch, "device_name")) {
    std::string name = clean_device_name(*v);
    if (!name.empty()) c.device_name = std::move(name);
  }
  if (const std::string* v = patch_text(patch, "role")) {
    c.role = *v == "both" ? PeerRole::both : *v == "receiver" ? PeerRole::receiver : PeerRole::sender;
  }
  if (const std::string* v = patch_text(patch, "capture_mode")) {
    c.capture_mode = *v == "wgc" ? CaptureMode::wgc : CaptureMode::dxgi;
  }
  if (const std::string* v = patch_text(patch, "target_window_exe")) c.target_window_exe = *v;
  if (const std::string* v = patch_text(patch, "target_window_title")) c.target_window_title = *v;
  if (auto v = patch_unsigned(patch, "monitor_index")) c.monitor_index = *v;
  if (const std::string* v = patch_text(patch, "codec")) {
    c.codec = *v == "av1" ? VideoCodec::av1 : *v == "h264" ? VideoCodec::h264 : VideoCodec::hevc;
  }
  if (const std::string* v = patch_text(patch, "resolution")) c.resolution = *v;
  if (const std::string* v = patch_text(patch, "ultrawide_fit")) c.ultrawide_fit = *v;
  if (auto v = patch_unsigned(patch, "fps")) c.fps = limit_fps(*v);
  if (auto v = patch_unsigned(patch, "bitrate_mbps")) c.bitrate_mbps = limit_bitrate(*v);
  if (const std::string* v = patch_text(patch, "hdr_mode")) {
    c.hdr_mode = (*v == "sdr" || *v == "hdr") ? *v : std::string("auto");
    c.hdr_passthrough = c.hdr_mode == "hdr";
  }
  if (auto v = patch_bool(patch, "hdr_passthrough")) c.hdr_passthrough = *v;
  if (auto v = patch_bool(patch, "webcam_enabled")) c.webcam_enabled = *v;
  if (const std::string* v = patch_text(patch, "webcam_device")) c.webcam_device = *v;
  if (const std::string* v = patch_text(patch, "webcam_resolution")) c.webcam_resolution = *v;
  if (auto v = patch_unsigned(patch, "webcam_fps")) c.webcam_fps = limit_webcam_fps(*v);
  if (auto v = patch_bool(patch, "return_audio_enabled")) c.return_audio_enabled = *v;
  if (const std::string* v = patch_text(patch, "return_audio_device")) c.return_audio_device = *v;
  if (const JsonValue* v = patch.find("return_audio_volume"); v != nullptr && v->is_number()) {
    // Limited while still a double: a value past the float range never becomes infinity.
    const double wanted = v->as_double().value_or(1.0);
    if (std::isfinite(wanted)) {
      c.return_audio_volume =
          limit_volume(static_cast<float>(std::clamp<double>(wanted, kMinReturnVolume, kMaxReturnVolume)));
    }
  }
  if (const std::string* v = patch_text(patch, "target_peer_ip")) {
    c.target_peer_ip = std::string(trim_white_space(*v));
  }
  if (auto v = patch_bool(patch, "check_updates")) c.check_updates = *v;
}

AppConfig apply_settings_patch(const JsonValue& patch) {
  return update_config([&](AppConfig& config) { patch_config(config, patch); });
}

AppConfig set_pin(const std::string& pin) {
  return update_config([&](AppConfig& config) { config.pin = pin; });
}

AppConfig set_target_peer_ip(const std::string& ip) {
  return update_config([&](AppConfig& config) { config.target_peer_ip = ip; });
}

void apply_identity_rule(AppConfig& config) {
  if (config.device_id.empty()) config.device_id = random_hex(8);
  if (config.pin.size() != 4) config.pin = new_pin();
  // A name stored by an older version may be longer than a beacon can carry or hold controls.
  if (std::string name = clean_device_name(config.device_name); name != config.device_name) {
    config.device_name = name.empty() ? "Mi-PC" : std::move(name);
  }
}

AppConfig load_config_file(std::optional<PeerRole> role_override) {
  const std::filesystem::path path = config_path();
  std::optional<AppConfig> loaded;
  bool may_write = true;
  {
    std::lock_guard<std::mutex> guard(data_file_lock(path));
    Result<std::string> text = read_file(path);
    if (text) {
      Result<AppConfig> config = read_app_config(*text);
      if (config) loaded = std::move(config).value();
    }
    std::error_code error;
    if (!loaded && (std::filesystem::exists(path, error) || error)) {
      // Keep what the unusable file held (the device identity, the user's settings) before
      // the defaults take its place.
      Status kept = keep_bad_copy(path);
      if (kept) {
        write_log("config.json no se pudo leer; se guardó como config.json.bad y se usan los "
                  "valores por defecto");
      } else {
        may_write = false;
        write_log("config.json no se pudo leer ni apartar (" + kept.error_text() +
                  "); se usan los valores por defecto sin sobrescribirlo");
      }
    }
  }
  AppConfig config = loaded ? std::move(*loaded) : default_config();
  apply_identity_rule(config);
  if (role_override) config.role = *role_override;
  if (may_write) save_config(config);
  return config;
}

AppConfig load_startup_config(std::optional<PeerRole> role_override) {
  install_config(load_config_file(role_override));
  return config_snapshot();
}

}  // namespace kq
