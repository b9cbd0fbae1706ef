// What the web API's routes call: the subsystems that own each action, behind one interface, so
// the dispatcher can be exercised with a stand-in. The application's implementation is
// AppBackend (web/app_backend.h). A call whose subsystem is not part of this build answers
// `unavailable`, which the route reports as status 501 with that text.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kq/json.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

// The text a route answers when its subsystem is not part of this build.
struct Unavailable {
  std::string msg;
};

template <class T>
using Maybe = std::variant<T, Unavailable>;

// Result of sending a remote OBS command.
enum class ObsCommandOutcome { Sent, NoTarget, SendFailed };

class ApiBackend {
 public:
  virtual ~ApiBackend() = default;

  // Reading routes.
  virtual JsonValue state() = 0;
  virtual Maybe<JsonValue> devices() = 0;
  virtual Maybe<JsonValue> update_status() = 0;

  // Action routes.
  virtual Status start_streaming() = 0;
  virtual void stop_streaming() = 0;
  virtual Maybe<bool> toggle_privacy() = 0;  // the new privacy state
  virtual Maybe<Result<std::string>> pair(const std::string& ip, const std::string& pin) = 0;
  virtual Maybe<JsonValue> apply_settings(const JsonValue& patch) = 0;  // the resulting settings object
  // Replaces the channel list; answers the stored list as JSON.
  virtual Maybe<JsonValue> set_channels(const std::vector<AudioChannelInfo>& channels) = 0;
  virtual Maybe<std::string> regen_pin() = 0;  // the new PIN, already saved
  virtual Maybe<JsonValue> set_autostart(bool enable) = 0;
  virtual Maybe<ObsCommandOutcome> send_obs_command(const std::string& action) = 0;
  virtual Maybe<JsonValue> update_check() = 0;
  virtual Maybe<JsonValue> update_install() = 0;
  virtual Maybe<bool> update_dismiss(const std::string& version) = 0;
  virtual Maybe<JsonValue> install_obs_plugin() = 0;  // answer object and its status
  virtual Maybe<JsonValue> manual(const std::string& target) = 0;
};

}  // namespace kq
