// The update check: fetch the signed manifest, verify its Ed25519 signature over the canonical
// JSON text of the manifest object, and record the offer (a LatestUpdate) in the state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kq/json.h"
#include "update/update_state.h"

namespace kq {

// At most this many bytes of the manifest answer are read and parsed.
inline constexpr std::size_t kManifestMaxBytes = 200000;

// The value's plain text in the script language's form: None, True, False, digits, float_repr,
// the text itself, or compact JSON for arrays and objects.
std::string json_value_text(const JsonValue& value);

// Truth of a value: null false, a boolean itself, a number unless zero, a text, array or
// object unless empty.
bool json_truthy(const JsonValue& value);

// "NoneType", "bool", "int", "float", "str", "list", "dict".
std::string json_type_name(const JsonValue& value);

// The outcome of reading a manifest answer.
struct ManifestReading {
  bool ok = false;
  bool envelope_error = false;  // the answer itself was unusable (no check time is recorded)
  std::string error;            // when not ok
  JsonValue latest;             // the LatestUpdate, when ok
  bool newer = false;           // the offered version is newer than the running one
  std::string version_text;     // json_value_text of the manifest's "version"
};

// Checks a manifest answer's bytes (already cut to kManifestMaxBytes) against the public key
// and builds the offer.
ManifestReading read_signed_manifest(std::string_view body, const std::string& public_key_text,
                                     const std::string& current_version,
                                     const std::string& page_url);

// The address in use: KQ_UPDATE_URL when set and not empty, else the built-in one.
std::string manifest_address(const UpdateConfig& config);

// Runs one check on the caller's thread; answers the status afterwards. A check asked for while
// the updater is busy only answers the status (a manual one joins a running check).
JsonValue check_for_update(UpdateState& state, bool automatic);

// The manual check of POST /api/update/check: starts it on a thread of its own (the state's
// spawn hook), or joins the one running, and answers the status at once ("checking" while it
// runs); the page follows the outcome through GET /api/update.
JsonValue check_for_update_now(const std::shared_ptr<UpdateState>& state);

// Thread body: after 3 s, checks once when the last check is at least a day old.
void update_autocheck(std::shared_ptr<UpdateState> state);

}  // namespace kq
