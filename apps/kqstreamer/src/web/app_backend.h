// The web API's routes wired to the application's subsystems.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/net_env.h"
#include "net/shared_state.h"
#include "session/streamer_control.h"
#include "web/api_backend.h"

namespace kq {

struct AppObjects {
  std::shared_ptr<StreamerControl> streamer;
  std::shared_ptr<SharedState> state;
  NetEnv net;
};

// Where a remote OBS command goes: the address of the last OBS statistics report (whatever its
// age) when not empty, else the target peer when set, else the first paired device's address
// (even an empty one); nothing when none of the three exists.
std::optional<std::string> obs_command_target(const std::optional<std::string>& report_peer_ip,
                                              const std::string& target_peer_ip,
                                              const std::optional<std::string>& first_paired_ip);

class AppBackend : public ApiBackend {
 public:
  explicit AppBackend(AppObjects objects) : objects_(std::move(objects)) {}

  JsonValue state() override;
  Maybe<JsonValue> devices() override;
  Maybe<JsonValue> update_status() override;
  Status start_streaming() override;
  void stop_streaming() override;
  Maybe<bool> toggle_privacy() override;
  Maybe<Result<std::string>> pair(const std::string& ip, const std::string& pin) override;
  Maybe<JsonValue> apply_settings(const JsonValue& patch) override;
  Maybe<JsonValue> set_channels(const std::vector<AudioChannelInfo>& channels) override;
  Maybe<std::string> regen_pin() override;
  Maybe<JsonValue> set_autostart(bool enable) override;
  Maybe<ObsCommandOutcome> send_obs_command(const std::string& action) override;
  Maybe<JsonValue> update_check() override;
  Maybe<JsonValue> update_install() override;
  Maybe<bool> update_dismiss(const std::string& version) override;
  Maybe<JsonValue> install_obs_plugin() override;
  Maybe<JsonValue> manual(const std::string& target) override;

 private:
  AppObjects objects_;
};

}  // namespace kq
