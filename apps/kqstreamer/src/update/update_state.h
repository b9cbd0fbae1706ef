// The updater's shared state: the phase of the current update activity with its message, the
// offer of the last successful check, the dismissed version, the time of the last check, the
// download progress and the outcome of the last installation. Survives restarts through
// estado.json in the data folder's "actualizacion" folder; the signed manifest behind the offer
// is kept beside it (manifiesto.json) so the offer is trusted again only after its signature
// has been checked again.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kq/core/http_client.h"
#include "kq/json.h"
#include "kq/result.h"

namespace kq {

inline constexpr const char* kUpdateFolderName = "actualizacion";
inline constexpr const char* kUpdateStateFileName = "estado.json";
inline constexpr const char* kUpdateStateTempName = "estado.tmp";
inline constexpr const char* kUpdateManifestFileName = "manifiesto.json";
inline constexpr const char* kUpdateResultFileName = "resultado.json";

// Where the updater works and what it trusts. The application builds it once at start-up;
// tests give their own folders, key and addresses.
struct UpdateConfig {
  std::filesystem::path data_dir;
  std::filesystem::path program_dir;   // the folder holding the running program
  std::filesystem::path program_file;  // the running program itself (the hand-off copy's source)
  std::string current_version;
  std::string public_key_text;         // 64 hexadecimal digits (white space at the ends allowed)
  std::string manifest_url;            // the built-in address; KQ_UPDATE_URL replaces it
  std::string page_url;                // the product page, default "page" of an offer
};

using HttpFetch = std::function<Result<WebResponse>(std::string_view url, const HttpHeaders&,
                                                    const HttpGetOptions&)>;

// What the updater calls outside itself.
struct UpdateHooks {
  std::function<void()> quit;                          // ends the process
  std::function<std::vector<std::string>()> blockers;  // reasons that block an install now
  HttpFetch fetch;                                     // http_get unless a test replaces it
  // Starts the hand-off copy (launch_update_helper unless a test replaces it).
  std::function<Status(const std::filesystem::path& program_dir, const std::filesystem::path& new_dir,
                       const std::string& version, const std::string& current_version)>
      launch_helper;
  // Runs the installation's body on a thread of its own (a detached thread unless replaced).
  std::function<void(std::function<void()>)> spawn;
};

class UpdateState {
 public:
  UpdateState(UpdateConfig config, UpdateHooks hooks);

  const UpdateConfig& config() const { return config_; }
  const UpdateHooks& hooks() const { return hooks_; }
  std::filesystem::path work_dir() const { return config_.data_dir / kUpdateFolderName; }

  // Guarded by lock().
  struct Fields {
    std::string phase = "idle";
    std::string msg;
    JsonValue last_check = JsonValue::from_u64(0);
    JsonValue latest;     // null or the offer
    JsonValue dismissed;  // null or a text
    std::uint32_t pct = 0;
    // The check in progress: one at a time; a manual request joins a running automatic check,
    // whose outcome is then shown as a manual check's. A failed automatic check puts back the
    // phase and message it found, so it never hides an earlier check's outcome.
    bool check_running = false;
    bool check_manual = false;
    std::string phase_before_check;
    std::string msg_before_check;
  };
  std::mutex& lock() const { return lock_; }
  Fields& fields() { return fields_; }

  JsonValue last_result() const;
  void set_last_result(JsonValue result);

  // Set while an installation thread runs; a second installation is refused meanwhile.
  std::atomic<bool> installing{false};

 private:
  UpdateConfig config_;
  UpdateHooks hooks_;
  mutable std::mutex lock_;
  Fields fields_;
  mutable std::mutex result_lock_;
  JsonValue last_result_;
};

// Reads estado.json (an offer only when manifiesto.json beside it still carries a valid
// signature), reads and deletes resultado.json, and returns the new state.
std::shared_ptr<UpdateState> init_update_state(UpdateConfig config, UpdateHooks hooks);

// Writes estado.json through estado.tmp. Failures are ignored.
void save_update_state(UpdateState& state);

// The status object every update route answers.
JsonValue update_status_json(UpdateState& state);

inline JsonValue update_status_reply(UpdateState& state) { return update_status_json(state); }

// Records the dismissed version and saves.
void dismiss_update(UpdateState& state, const std::string& version);

void set_update_progress(UpdateState& state, std::uint32_t pct);

// True when the offer's "version" text names a version newer than `current`.
bool offer_is_newer(const JsonValue& latest, const std::string& current);

// Creates the folder (and its parents) readable and writable by its owner only where the
// system allows; errors are returned.
Status make_private_folder(const std::filesystem::path& folder);

}  // namespace kq
