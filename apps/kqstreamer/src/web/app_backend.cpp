/*
 * Implements the ApiBackend interface over the subsystems held in AppObjects: the streamer
 * control, the shared state and the network environment. Most methods call one subsystem function
 * and convert its result to JSON, while state() assembles a single snapshot from many sources on
 * each call. The update methods return kNoUpdates when update_state() yields nothing, and the
 * routes answer that with 501. The priority rule for where a remote command goes lives in
 * obs_command_target, and send_obs_command gathers its inputs.
 */
#include "web/app_backend.h"

#include "audio/audio_devices.h"
#include "config/channels.h"
#include "config/identity.h"
#include "config/paired_store.h"
#include "config/settings.h"
#include "kq/core/autostart.h"
#include "kq/core/paths.h"
#include "net/device_list.h"
#include "net/link_check.h"
#include "net/obs_link.h"
#include "net/pairing_client.h"
#include "audio/channel_levels.h"
#include "config/autostart_reply.h"
#include "update/plugin_installer.h"
#include "update/update_app.h"
#include "update/update_check.h"
#include "capture/window_list.h"
#include "web/manual.h"
#include "web/system_info.h"
#include "webcam/webcam_devices.h"

namespace kq {

namespace {

// The one message shared by the four update methods when this build has no updater.
const Unavailable kNoUpdates{"Las actualizaciones no están disponibles en esta versión."};

JsonValue peers_json(SharedState& state, const NetEnv& env) {
  JsonValue list = JsonValue::array();
  for (const auto& peer : list_peers(state, env)) list.push_back(discovered_peer_to_json(peer));
  return list;
}

// Yields JSON null when no report is stored, or when remote_obs_snapshot gives nothing for the
// stored report at the current monotonic time.
JsonValue remote_obs_json(SharedState& state) {
  auto stored = state.remote_obs.get();
  if (!stored) return nullptr;
  auto fresh = remote_obs_snapshot(*stored, MonotonicClock::now());
  if (!fresh) return nullptr;
  return obs_remote_stats_to_json(*fresh);
}

}  // namespace

// A non-empty report address wins, then a non-empty configured target; otherwise the first paired
// address is returned as is. Example: no report and an empty target give the first paired address,
// and if nothing is paired either, the result is nullopt.
std::optional<std::string> obs_command_target(const std::optional<std::string>& report_peer_ip,
                                              const std::string& target_peer_ip,
                                              const std::optional<std::string>& first_paired_ip) {
  if (report_peer_ip && !report_peer_ip->empty()) return report_peer_ip;
  if (!target_peer_ip.empty()) return target_peer_ip;
  return first_paired_ip;
}

// Rebuilt on every call with no caching; each member reads its source anew. The device and window
// lists are not part of it and come from devices().
JsonValue AppBackend::state() {
  SharedState& shared = *objects_.state;
  JsonValue state = JsonValue::object();
  state.append_member("version", KQ_VERSION_TEXT);
  state.append_member("demo", objects_.streamer->demo());
  state.append_member("streaming", objects_.streamer->streaming());
  state.append_member("privacy", shared.privacy.load());
  state.append_member("last_error", objects_.streamer->last_error());
  state.append_member("config", config_to_json(config_snapshot()));
  state.append_member("channels", audio_channels_to_json(get_audio_channels()));
  state.append_member("audio_levels", channel_levels_json(channel_levels()));
  state.append_member("audio_capture", channel_capture_json(channel_capture_states()));
  state.append_member("network", network_info_to_json(shared.network.get()));
  state.append_member("peers", peers_json(shared, objects_.net));
  state.append_member("paired", paired_devices_to_json(load_paired_store()));
  state.append_member("stats", to_json_value(shared.stats.get()));
  state.append_member("obs", obs_install_status_json(obs_install_status()));
  state.append_member("obs_ipc", obs_ipc_status_to_json(shared.obs_ipc.get()));
  state.append_member("remote_obs", remote_obs_json(shared));
  state.append_member("gpu", gpu_info_json());
  state.append_member("autostart", autostart_flag(autostart_query()));
  state.append_member("monitors", monitors_json());
  state.append_member("pairing", pairing_block_json(shared.pairing_limits, MonotonicClock::now()));
  return state;
}

// Never returns Unavailable. It enumerates render and capture endpoints, audio apps, windows and
// webcams on every call.
Maybe<JsonValue> AppBackend::devices() {
  JsonValue devices = JsonValue::object();
  devices.append_member("render", audio_endpoint_list_json(list_audio_endpoints(EndpointFlow::render)));
  devices.append_member("capture", audio_endpoint_list_json(list_audio_endpoints(EndpointFlow::capture)));
  devices.append_member("processes", audio_app_list_json(list_audio_apps()));
  devices.append_member("windows", window_list_json(list_capture_windows()));
  devices.append_member("webcams", webcam_list_json(list_webcams()));
  return devices;
}
Maybe<JsonValue> AppBackend::update_status() {
  auto updater = update_state();
  if (!updater) return kNoUpdates;
  return update_status_reply(*updater);
}

Status AppBackend::start_streaming() { return objects_.streamer->start(); }
void AppBackend::stop_streaming() { objects_.streamer->stop(); }

Maybe<bool> AppBackend::toggle_privacy() { return kq::toggle_privacy(); }

Maybe<Result<std::string>> AppBackend::pair(const std::string& ip, const std::string& pin) {
  return pair_with_receiver(ip, pin, *objects_.state, objects_.net);
}

Maybe<JsonValue> AppBackend::apply_settings(const JsonValue& patch) {
  // Read before applying: comparing this old flag with the applied config is how a change is
  // detected, and reading it afterwards would see the new value.
  const bool return_audio = config_snapshot().return_audio_enabled;
  AppConfig applied = apply_settings_patch(patch);
  // The paired OBS computer sends return audio only when told: tell it of a change.
  if (applied.return_audio_enabled != return_audio) announce_return_audio_async(objects_.net);
  return config_to_json(applied);
}

Maybe<JsonValue> AppBackend::set_channels(const std::vector<AudioChannelInfo>& channels) {
  set_audio_channels(channels);
  return audio_channels_to_json(get_audio_channels());
}

Maybe<std::string> AppBackend::regen_pin() {
  // The new PIN is stored before the pairing limits are cleared.
  std::string pin = new_pin();
  set_pin(pin);
  // Guesses made against the old PIN say nothing about the new one.
  if (objects_.state->pairing_limits.forget_all(MonotonicClock::now())) {
    objects_.net.log("[CONTROL] PIN nuevo: se levantan los bloqueos de emparejamiento");
  }
  return pin;
}

// true calls autostart_enable and false calls autostart_disable; their JSON is passed on
// untouched.
Maybe<JsonValue> AppBackend::set_autostart(bool enable) {
  return enable ? autostart_enable() : autostart_disable();
}

Maybe<ObsCommandOutcome> AppBackend::send_obs_command(const std::string& action) {
  std::optional<std::string> report_ip;
  // The report address, the configured target peer and the first paired device are gathered here,
  // then ranked by obs_command_target.
  if (auto stored = objects_.state->remote_obs.get()) report_ip = stored->report.peer_ip;
  std::optional<std::string> first_paired;
  auto paired = load_paired_store();
  if (!paired.empty()) first_paired = paired.front().ip;
  auto target = obs_command_target(report_ip, config_snapshot().target_peer_ip, first_paired);
  if (!target) return ObsCommandOutcome::NoTarget;
  // Sent to the peer's media port from the net env. Any failed Status maps to SendFailed, which
  // the route answers with 500.
  Status sent = send_obs_remote_command(*target, action, objects_.net.peer_ports.media);
  return sent ? ObsCommandOutcome::Sent : ObsCommandOutcome::SendFailed;
}

Maybe<JsonValue> AppBackend::update_check() {
  auto updater = update_state();
  if (!updater) return kNoUpdates;
  return check_for_update_now(updater);
}

Maybe<JsonValue> AppBackend::update_install() {
  auto updater = update_state();
  if (!updater) return kNoUpdates;
  return request_update_install(updater);
}

// The version, possibly empty, is passed on unchecked; once an updater exists the result is always
// true.
Maybe<bool> AppBackend::update_dismiss(const std::string& version) {
  auto updater = update_state();
  if (!updater) return kNoUpdates;
  dismiss_update(*updater, version);
  return true;
}
// ok and msg come from the installer, and the "obs" member is the install status read again after
// the attempt.
Maybe<JsonValue> AppBackend::install_obs_plugin() {
  PluginInstallOutcome outcome = kq::install_obs_plugin(system_plugin_paths(), obs_running());
  JsonValue answer = JsonValue::object();
  answer.append_member("ok", outcome.ok);
  answer.append_member("msg", outcome.msg);
  answer.append_member("obs", obs_install_status_json(obs_install_status()));
  return answer;
}
// Receives the full request target, query included, together with the executable's directory.
Maybe<JsonValue> AppBackend::manual(const std::string& target) { return manual_answer(target, exe_dir()); }

}  // namespace kq
