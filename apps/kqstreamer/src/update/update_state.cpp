/*
 * Builds, restores, saves and reports the updater's shared state. init_update_state fills in
 * default hooks through the constructor, reloads estado.json while checking the kept offer again
 * against manifiesto.json, and takes the last installation's resultado.json. save_update_state
 * writes the persisted fields back through a temporary file. Fields are read and written under
 * state.lock(), while the installation result has a lock of its own, so last_result can be called
 * while lock() is held, as update_status_json does.
 */
#include "update/update_state.h"

#include <system_error>
#include <thread>

#include "config/data_folder.h"
#include "kq/core/files.h"
#include "kq/update/version.h"
#include "update/update_check.h"

namespace kq {

UpdateState::UpdateState(UpdateConfig config, UpdateHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {
  if (!hooks_.fetch) hooks_.fetch = http_get;
  if (!hooks_.spawn) {
    // The default spawn detaches the thread, so the body must own everything it uses, as the
    // copies in request_update_install's lambda do.
    hooks_.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  // With no blockers hook, nothing ever blocks an install.
  if (!hooks_.blockers) hooks_.blockers = [] { return std::vector<std::string>{}; };
}

// The result has its own mutex, so this call never waits on lock() and may be made while lock() is
// held.
JsonValue UpdateState::last_result() const {
  std::lock_guard<std::mutex> guard(result_lock_);
  return last_result_;
}

void UpdateState::set_last_result(JsonValue result) {
  std::lock_guard<std::mutex> guard(result_lock_);
  last_result_ = std::move(result);
}

namespace {

// The offer kept in estado.json counts only when the manifest kept beside it still carries a
// valid signature under the built-in key; the offer is then rebuilt from that manifest.
JsonValue trusted_offer(const UpdateConfig& config, const std::filesystem::path& work) {
  auto text = read_file(work / kUpdateManifestFileName);
  // A missing or oversized manifest yields null, meaning no offer.
  if (!text || text->size() > kManifestMaxBytes) return nullptr;
  // The signature is checked again under the configured key. The offer is rebuilt from the
  // manifest, and the "latest" value stored in estado.json is used only to learn that an offer
  // existed.
  ManifestReading reading =
      read_signed_manifest(*text, config.public_key_text, config.current_version, config.page_url);
  return reading.ok ? reading.latest : JsonValue();
}

// resultado.json is read once and deleted; a malformed one stays for the next start.
JsonValue take_result(const std::filesystem::path& file) {
  // A missing or unreadable file returns null and is left in place; the file is deleted only after
  // it has parsed.
  auto value = load_json_file(file);
  if (!value) return nullptr;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return *value;
}

}  // namespace

std::shared_ptr<UpdateState> init_update_state(UpdateConfig config, UpdateHooks hooks) {
  auto state = std::make_shared<UpdateState>(std::move(config), std::move(hooks));
  const auto work = state->work_dir();
  (void)make_private_folder(work);

  // A missing file or a non-object value starts from an empty object, so the Fields defaults stay.
  JsonValue file = load_json_file(work / kUpdateStateFileName).value_or(JsonValue::object());
  if (!file.is_object()) file = JsonValue::object();
  auto& f = state->fields();
  // Fields are written here without the lock because the state is not yet shared. The stored
  // values are taken without type checks; update_status_json checks that dismissed is a text
  // before using it.
  if (const JsonValue* v = file.find("last_check")) f.last_check = *v;
  if (const JsonValue* v = file.find("dismissed")) f.dismissed = *v;
  if (const JsonValue* v = file.find("latest"); v && !v->is_null()) {
    f.latest = trusted_offer(state->config(), work);
  }

  // The apply step writes its result into the installation's own data folder; when the data
  // folder is elsewhere the result is taken from there.
  JsonValue result = take_result(work / kUpdateResultFileName);
  if (result.is_null()) {
    // Fallback path: program folder, "data", "actualizacion", "resultado.json".
    result = take_result(state->config().program_dir / "data" / kUpdateFolderName / kUpdateResultFileName);
  }
  state->set_last_result(std::move(result));
  return state;
}

void save_update_state(UpdateState& state) {
  // The lock is held through the whole write, so the file always holds one consistent set of
  // fields.
  std::lock_guard<std::mutex> guard(state.lock());
  const auto work = state.work_dir();
  (void)make_private_folder(work);
  JsonValue file = JsonValue::object();
  file.append_member("last_check", state.fields().last_check);
  file.append_member("latest", state.fields().latest);
  file.append_member("dismissed", state.fields().dismissed);
  const auto temp = work / kUpdateStateTempName;
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  // If the temporary file cannot be written, estado.json is left untouched; otherwise the rename
  // replaces it.
  if (!write_file_replace(temp, to_json_pretty(file), FileAccess::OwnerOnly)) return;
  (void)rename_replace(temp, work / kUpdateStateFileName);
}

// Returns false for a non-object offer, a version that is not a text, or an equal version.
bool offer_is_newer(const JsonValue& latest, const std::string& current) {
  if (!latest.is_object()) return false;
  const JsonValue* version = latest.find("version");
  if (!version || !version->is_string()) return false;
  return update::compare_versions(update::parse_version(version->as_string()),
                                  update::parse_version(current)) > 0;
}

JsonValue update_status_json(UpdateState& state) {
  std::lock_guard<std::mutex> guard(state.lock());
  const auto& f = state.fields();
  const bool newer = offer_is_newer(f.latest, state.config().current_version);
  bool dismissed = false;
  // The dereference of the offer's "version" is covered because newer is true only when that
  // member is a text. A mandatory offer is never reported as dismissed.
  if (newer && f.dismissed.is_string()) {
    const JsonValue* mandatory = f.latest.find("mandatory");
    dismissed = f.dismissed.as_string() == f.latest.find("version")->as_string() &&
                !(mandatory && json_truthy(*mandatory));
  }
  JsonValue busy = JsonValue::array();
  // Blockers are called while lock() is held, so the hook must not take lock() itself.
  for (auto& reason : state.hooks().blockers()) busy.push_back(JsonValue(reason));

  JsonValue status = JsonValue::object();
  status.append_member("current", state.config().current_version);
  status.append_member("phase", f.phase);
  status.append_member("pct", JsonValue::from_u64(f.pct));
  status.append_member("msg", f.msg);
  status.append_member("latest", f.latest);
  status.append_member("available", newer);
  status.append_member("dismissed", dismissed);
  status.append_member("waiting", false);
  status.append_member("busy", busy);
  status.append_member("last_check", f.last_check);
  status.append_member("result", state.last_result());
  return status;
}

// The lock is released before saving because save_update_state takes lock() itself.
void dismiss_update(UpdateState& state, const std::string& version) {
  {
    std::lock_guard<std::mutex> guard(state.lock());
    state.fields().dismissed = JsonValue(version);
  }
  save_update_state(state);
}

// Called by the download thread for each accepted piece.
void set_update_progress(UpdateState& state, std::uint32_t pct) {
  std::lock_guard<std::mutex> guard(state.lock());
  state.fields().pct = pct;
}

}  // namespace kq
