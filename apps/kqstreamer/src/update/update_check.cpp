/*
 * Fetches the update manifest, checks it and records the offer in the shared UpdateState. Both
 * entry points first take the check slot in begin_check under the state's lock. run_check then
 * downloads the answer without the lock, hands the bytes to read_signed_manifest, writes the
 * outcome back under the lock and saves the state. read_signed_manifest refuses bad UTF-8, bad
 * JSON and a wrong or missing Ed25519 signature, with error texts that copy the script language's
 * messages. update_autocheck starts an automatic check only when the last recorded one is a day
 * old.
 */
#include "update/update_check.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/wallclock.h"
#include "kq/update/canonical_json.h"
#include "kq/update/ed25519.h"
#include "kq/update/version.h"
#include "update/update_settings.h"

namespace kq {

namespace {

// Most entries kept from the manifest's "changes" list; later elements are not examined once this
// many have been kept.
constexpr std::size_t kMaxChanges = 12;
// Given to the fetch hook as the manifest request's timeout_ms and deadline.
constexpr std::int32_t kManifestTimeoutMs = 10000;
constexpr std::chrono::milliseconds kManifestDeadline{60000};

// While any of these phases is current, begin_check refuses to start a check.
bool is_busy(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "installing";
}

// Formats a byte as "0x" plus two lowercase hex digits, e.g. 0xC3 gives "0xc3".
std::string hex_byte(unsigned char byte) {
  const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
}

// The first invalid UTF-8 sequence described as the script language's decoder does, or "".
std::string utf8_problem(std::string_view bytes) {
  // The lead byte sets how many continuation bytes follow. For E0, ED, F0 and F4 it also narrows
  // the first continuation byte's range, which refuses overlong forms, surrogates and values above
  // U+10FFFF.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // Lead bytes 80–C1 and F5–FF start no sequence, e.g. "a\xC0" gives "byte 0xc0 in position 1:
      // invalid start byte".
      return "byte " + hex_byte(b) + " in position " + std::to_string(i) + ": invalid start byte";
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // A sequence cut short by the end reports the span from its lead byte to the last byte, e.g.
      // a lone C3 as the last of 5 bytes gives "bytes in position 4-4".
      if (i + k >= bytes.size()) {
        return "bytes in position " + std::to_string(i) + "-" + std::to_string(bytes.size() - 1) +
               ": unexpected end of data";
      }
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      // Only the first continuation byte uses the narrowed range. E0 80 fails here because E0
      // needs at least A0, and the message names the lead byte and its position.
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        return "byte " + hex_byte(b) + " in position " + std::to_string(i) +
               ": invalid continuation byte";
      }
    }
    i += need + 1;
  }
  return {};
}

update::Version version_of(const std::string& text) { return update::parse_version(text); }

// Equal versions give false; only a greater parsed version counts.
bool newer_than(const std::string& version_text, const std::string& current) {
  return update::compare_versions(version_of(version_text), version_of(current)) > 0;
}

// A missing member gives null, which prints as "None" and is falsy.
JsonValue member_or_null(const JsonValue& object, std::string_view key) {
  const JsonValue* found = object.find(key);
  return found ? *found : JsonValue();
}

std::string no_attribute_get(const JsonValue& value) {
  return "'" + json_type_name(value) + "' object has no attribute 'get'";
}

// A non-finite clock reading is stored as null instead of a number.
JsonValue time_value(double now) {
  return std::isfinite(now) ? JsonValue::from_double(now) : JsonValue();
}

}  // namespace

std::string json_value_text(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: return "None";
    case JsonValue::Type::Bool: return value.as_bool() ? "True" : "False";
    case JsonValue::Type::Number:
      // Integers keep their exact digits when stored in unsigned or signed form; any other number
      // goes through float_repr.
      if (auto u = value.as_u64(); u && value.number_form() == JsonValue::NumberForm::Unsigned) {
        return std::to_string(*u);
      }
      if (auto i = value.as_i64(); i && value.number_form() == JsonValue::NumberForm::Signed) {
        return std::to_string(*i);
      }
      return update::float_repr(value.as_double().value_or(0.0));
    case JsonValue::Type::String: return value.as_string();
    default: return to_json_compact(value);
  }
}

bool json_truthy(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: return false;
    case JsonValue::Type::Bool: return value.as_bool();
    case JsonValue::Type::Number: return value.as_double().value_or(0.0) != 0.0;
    case JsonValue::Type::String: return !value.as_string().empty();
    case JsonValue::Type::Array: return !value.as_array().empty();
    case JsonValue::Type::Object: return !value.as_object().empty();
  }
  return false;
}

std::string json_type_name(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null: return "NoneType";
    case JsonValue::Type::Bool: return "bool";
    // Decided by is_integer, not by the stored number form.
    case JsonValue::Type::Number: return value.is_integer() ? "int" : "float";
    case JsonValue::Type::String: return "str";
    case JsonValue::Type::Array: return "list";
    case JsonValue::Type::Object: return "dict";
  }
  return "NoneType";
}

ManifestReading read_signed_manifest(std::string_view body, const std::string& public_key_text,
                                     const std::string& current_version,
                                     const std::string& page_url) {
  // Each fail lambda returns a copy of `reading` with the error set. envelope_fail also marks the
  // answer unusable, so run_check records no check time for it.
  ManifestReading reading;
  auto envelope_fail = [&](std::string text) {
    reading.envelope_error = true;
    reading.error = std::move(text);
    return reading;
  };
  auto content_fail = [&](std::string text) {
    reading.error = std::move(text);
    return reading;
  };

  // Only the built-in key counts: a key file beside the program is never read, so nobody able
  // to write there can sign updates of their own.
  const auto key = update::parse_public_key_hex(public_key_text);

  // The first failure wins, in a fixed order: encoding, JSON syntax, top-level object, the
  // signature's form, and only then the manifest's content.
  if (std::string problem = utf8_problem(body); !problem.empty()) {
    return envelope_fail("'utf-8' codec can't decode bytes: " + problem);
  }
  auto document = parse_json(body);
  if (!document) return envelope_fail(document.error_text());
  if (!document->is_object()) return envelope_fail(no_attribute_get(*document));

  // A falsy manifest becomes an empty object and a falsy sig an empty text. Neither is an envelope
  // error; both fail later as content ("respuesta sin versión" or an invalid signature).
  JsonValue manifest = JsonValue::object();
  if (const JsonValue* m = document->find("manifest"); m && json_truthy(*m)) manifest = *m;
  JsonValue sig = JsonValue(std::string());
  if (const JsonValue* s = document->find("sig"); s && json_truthy(*s)) sig = *s;

  bool valid = false;
  // The signature is tested only when it is truthy and the built-in key parsed. A key that does
  // not parse, or hex that decodes to anything other than 64 bytes, leaves valid false without an
  // envelope error.
  if (json_truthy(sig) && key) {
    if (!sig.is_string()) return envelope_fail("fromhex() argument must be str, not " + json_type_name(sig));
    auto bytes = update::from_hex(sig.as_string());
    if (!bytes) return envelope_fail(bytes.error_text());
    if (bytes->size() == 64) {
      std::string canonical;
      // The signature is verified against the canonical text rebuilt from the parsed manifest, not
      // against the received bytes.
      update::canonical_json(manifest, canonical);
      valid = update::ed25519_verify(*key, canonical, *bytes);
    }
  }

  // A non-object manifest and a missing version are reported ahead of a bad signature.
  if (!manifest.is_object()) return content_fail(no_attribute_get(manifest));
  const JsonValue version = member_or_null(manifest, "version");
  if (!json_truthy(version)) return content_fail("respuesta sin versión");
  if (!valid) return content_fail("la firma de la actualización no es válida; no se instalará nada");
  // "app" may be missing or null; otherwise it must be exactly this program's id.
  if (const JsonValue* app = manifest.find("app"); app && !app->is_null()) {
    if (!app->is_string() || app->as_string() != kAppDescriptor.id) {
      return content_fail("el archivo de versión es de otra app de la suite; no se instalará nada");
    }
  }

  JsonValue changes = JsonValue::array();
  if (const JsonValue* c = manifest.find("changes"); c && json_truthy(*c)) {
    // A text and an object both give the 'str' message. A truthy boolean or number gives "not
    // iterable".
    if (c->is_string() || c->is_object()) return content_fail("'str' object has no attribute 'get'");
    if (c->is_bool() || c->is_number()) {
      return content_fail("'" + json_type_name(*c) + "' object is not iterable");
    }
    // Every element is checked before any is kept, so one non-object element fails the manifest
    // even past the twelfth.
    for (const JsonValue& element : c->as_array()) {
      if (!element.is_object()) return content_fail(no_attribute_get(element));
    }
    // Keeps, in order, the elements whose version is newer than the running one, e.g. 2.1, 1.9 and
    // 2.2 against a running 2.0 keep 2.1 and 2.2.
    for (const JsonValue& element : c->as_array()) {
      if (changes.size() >= kMaxChanges) break;
      if (newer_than(json_value_text(member_or_null(element, "version")), current_version)) {
        changes.push_back(element);
      }
    }
  }

  JsonValue page = member_or_null(manifest, "page");
  // A falsy page falls back to the configured page address.
  if (!json_truthy(page)) page = JsonValue(page_url);

  // Members missing from the manifest become null, so the offer always carries all eight keys.
  JsonValue latest = JsonValue::object();
  latest.append_member("version", version);
  latest.append_member("date", member_or_null(manifest, "date"));
  latest.append_member("url", member_or_null(manifest, "url"));
  latest.append_member("size", member_or_null(manifest, "size"));
  latest.append_member("sha256", member_or_null(manifest, "sha256"));
  latest.append_member("page", page);
  latest.append_member("changes", changes);
  latest.append_member("signed", true);

  reading.ok = true;
  reading.latest = std::move(latest);
  reading.version_text = json_value_text(version);
  // The offer is returned even when it is not newer; `newer` only picks the phase run_check sets.
  reading.newer = newer_than(reading.version_text, current_version);
  return reading;
}

std::string manifest_address(const UpdateConfig& config) {
  if (auto url = get_env("KQ_UPDATE_URL"); url && !url->empty()) return *url;
  return config.manifest_url;
}

namespace {

// Takes the check slot: false when a check already runs (a manual request then joins it) or
// an installation is busy; otherwise the phase becomes "checking" and the caller runs the fetch.
bool begin_check(UpdateState& state, bool automatic, const std::string& address) {
  // The whole decision runs under the state's lock, so two callers cannot both take the slot.
  std::lock_guard<std::mutex> guard(state.lock());
  auto& f = state.fields();
  if (f.check_running) {
    // A joining manual request marks the running check manual, so that check's failure is then
    // shown instead of dropped.
    if (!automatic) f.check_manual = true;
    return false;
  }
  if (is_busy(f.phase)) return false;
  f.check_running = true;
  f.check_manual = !automatic;
  // Kept so that a failed automatic check can restore what was shown before.
  f.phase_before_check = f.phase;
  f.msg_before_check = f.msg;
  f.phase = "checking";
  f.msg = "Buscando actualizaciones en " + url_host(address) + "…";
  return true;
}

// Fetches and reads the manifest, records the outcome and frees the check slot.
void run_check(UpdateState& state, const std::string& address) {
  // The fetch runs without the lock, so status requests meanwhile see "checking".
  const UpdateConfig& config = state.config();
  ManifestReading reading;
  std::string body;
  {
    // The answer is read up to the size that is parsed, never more.
    HttpChunkSink collect = [&body](std::string_view piece) {
      // Each piece is cut to the room left, so body never exceeds kManifestMaxBytes; the sink
      // reports whether room remains.
      const std::size_t room = kManifestMaxBytes - body.size();
      body.append(piece.substr(0, room));
      return body.size() < kManifestMaxBytes;
    };
    HttpGetOptions options;
    options.timeout_ms = kManifestTimeoutMs;
    options.deadline = kManifestDeadline;
    options.sink = &collect;
    auto response = state.hooks().fetch(address, update_request_headers(config.current_version), options);
    // Transport failures and statuses of 400 and above are envelope errors, e.g. 404 gives "HTTP
    // Error 404". Any other status has its body read as a manifest.
    if (!response) {
      reading.envelope_error = true;
      reading.error = response.error_text();
    } else if (response->status >= 400) {
      reading.envelope_error = true;
      reading.error = "HTTP Error " + std::to_string(response->status);
    } else {
      reading = read_signed_manifest(body, config.public_key_text, config.current_version, config.page_url);
    }
  }

  if (reading.ok) {
    // The signed answer is kept so the offer can be checked again after a restart.
    const auto work = state.work_dir();
    // Written only when the private work folder exists or could be made; a failed write is
    // ignored.
    if (make_private_folder(work)) {
      (void)write_file_replace(work / kUpdateManifestFileName, body, FileAccess::OwnerOnly);
    }
  }

  {
    std::lock_guard<std::mutex> guard(state.lock());
    auto& f = state.fields();
    // Any answer that was read, even a refused manifest, records a check time. An envelope failure
    // leaves it as it was, so the next automatic check is not held back a day.
    if (!reading.envelope_error) f.last_check = time_value(unix_time_now());
    if (reading.ok) {
      f.latest = reading.latest;
      if (reading.newer) {
        f.phase = "available";
        f.msg = "Hay una versión nueva: v" + reading.version_text;
      } else {
        f.phase = "uptodate";
        f.msg = "Ya tienes la versión más reciente.";
      }
    } else if (f.check_manual) {
      f.phase = "error";
      f.msg = "No se pudo buscar actualizaciones: " + reading.error;
    } else {
      // A failed automatic check is silent: what the page showed before stays ("idle" at start).
      f.phase = f.phase_before_check;
      f.msg = f.msg_before_check;
    }
    // Freed in the same locked section that records the outcome, so no reader sees a finished
    // check still marked running.
    f.check_running = false;
  }
  save_update_state(state);
}

}  // namespace

// When the slot is not taken, the status is answered unchanged.
JsonValue check_for_update(UpdateState& state, bool automatic) {
  const std::string address = manifest_address(state.config());
  if (begin_check(state, automatic, address)) run_check(state, address);
  return update_status_json(state);
}

JsonValue check_for_update_now(const std::shared_ptr<UpdateState>& state) {
  const std::string address = manifest_address(state->config());
  if (begin_check(*state, false, address)) {
    // The thread holds its own shared_ptr copy, so the state outlives the caller's handle until
    // the check ends.
    state->hooks().spawn([state, address] { run_check(*state, address); });
  }
  return update_status_json(*state);
}

void update_autocheck(std::shared_ptr<UpdateState> state) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double last = 0.0;
  {
    std::lock_guard<std::mutex> guard(state->lock());
    const JsonValue& value = state->fields().last_check;
    // A null or non-numeric last check counts as time 0, so the first run checks.
    if (value.is_number()) last = value.as_double().value_or(0.0);
  }
  // 86400 s is one day: a check 90000 s ago starts a new one, a check 80000 s ago does not.
  if (unix_time_now() - last >= 86400.0) (void)check_for_update(*state, true);
}

}  // namespace kq
