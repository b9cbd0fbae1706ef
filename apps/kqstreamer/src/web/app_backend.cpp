#include "web/app_backend.h"

#include "kq/core/paths.h"
#include "web/manual.h"
#include "web/system_info.h"

namespace kq {

namespace {

const Unavailable kNoUpdates{"Las actualizaciones no están disponibles en esta versión."};
const Unavailable kNoDevices{"Las listas de dispositivos no están disponibles en esta versión."};
const Unavailable kNoAutostart{"El inicio automático no está disponible en esta versión."};
const Unavailable kNoPluginInstaller{"El instalador del plugin de OBS no está disponible en esta versión."};
const Unavailable kNoRuntime{"La red de esta versión aún no está disponible."};
const Unavailable kNoSettings{"Los ajustes aún no están disponibles en esta versión."};

}  // namespace

JsonValue AppBackend::state() {
  JsonValue state = JsonValue::object();
  state.append_member("version", KQ_VERSION_TEXT);
  state.append_member("demo", objects_.streamer->demo());
  state.append_member("streaming", objects_.streamer->streaming());
  state.append_member("privacy", false);
  state.append_member("last_error", objects_.streamer->last_error());
  state.append_member("config", JsonValue::object());
  state.append_member("channels", JsonValue::array());
  state.append_member("audio_levels", JsonValue::object());
  state.append_member("network", JsonValue::object());
  state.append_member("peers", JsonValue::array());
  state.append_member("paired", JsonValue::array());
  state.append_member("stats", JsonValue::object());
  state.append_member("obs", JsonValue::object());
  state.append_member("obs_ipc", JsonValue::object());
  state.append_member("remote_obs", nullptr);
  state.append_member("gpu", gpu_info_json());
  state.append_member("autostart", false);
  state.append_member("monitors", monitors_json());
  return state;
}

Maybe<JsonValue> AppBackend::devices() { return kNoDevices; }
Maybe<JsonValue> AppBackend::update_status() { return kNoUpdates; }

Status AppBackend::start_streaming() { return objects_.streamer->start(); }
void AppBackend::stop_streaming() { objects_.streamer->stop(); }

Maybe<bool> AppBackend::toggle_privacy() { return kNoRuntime; }

Maybe<Result<std::string>> AppBackend::pair(const std::string&, const std::string&) { return kNoRuntime; }

Maybe<JsonValue> AppBackend::apply_settings(const JsonValue&) { return kNoSettings; }
Maybe<JsonValue> AppBackend::set_channels(const std::vector<AudioChannelInfo>&) { return kNoSettings; }
Maybe<std::string> AppBackend::regen_pin() { return kNoSettings; }

Maybe<JsonValue> AppBackend::set_autostart(bool) { return kNoAutostart; }
Maybe<ObsCommandOutcome> AppBackend::send_obs_command(const std::string&) { return kNoRuntime; }
Maybe<JsonValue> AppBackend::update_check() { return kNoUpdates; }
Maybe<JsonValue> AppBackend::update_install() { return kNoUpdates; }
Maybe<bool> AppBackend::update_dismiss(const std::string&) { return kNoUpdates; }
Maybe<JsonValue> AppBackend::install_obs_plugin() { return kNoPluginInstaller; }
Maybe<JsonValue> AppBackend::manual(const std::string& target) { return manual_answer(target, exe_dir()); }

}  // namespace kq
