/*
 * Turns a checked update offer into an installed program. request_update_install refuses when
 * there is no offer, when the offer is not newer, when something blocks an install or when an
 * installation already runs; otherwise it starts update_download_install through the spawn hook.
 * That thread body streams the package through download_sink_write into a ".part" file, hashing it
 * on the way, and compares the digest with the offer's sha256. It then renames the file into place
 * and either starts a Windows setup program elevated or unpacks the zip and launches the hand-off
 * helper, quitting the process when that succeeds. Phase, message and progress reach the shared
 * UpdateState under its lock, and the installing flag is cleared when the thread body ends.
 */
#include "update/update_install.h"

#include <algorithm>
#include <utility>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/update/version.h"
#include "kq/update/zip_reader.h"
#include "update/update_apply.h"
#include "update/update_check.h"
#include "update/update_settings.h"

namespace kq {

namespace {

// Lowercases ASCII letters only: every other byte, including bytes above 0x7F, passes unchanged,
// so the result never depends on a locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The refusal shape is {"ok": false, "msg": text}; the accepted answer of request_update_install
// is the same object with "ok" true and no message.
JsonValue refusal(std::string msg) {
  JsonValue answer = JsonValue::object();
  answer.append_member("ok", false);
  answer.append_member("msg", std::move(msg));
  return answer;
}

// Phase and message change under one lock, so a status reader never sees one without the other.
// Progress is reset only when asked, which happens when a download starts.
void set_phase(UpdateState& state, const char* phase, std::string msg, bool reset_pct = false) {
  std::lock_guard<std::mutex> guard(state.lock());
  state.fields().phase = phase;
  state.fields().msg = std::move(msg);
  if (reset_pct) state.fields().pct = 0;
}

// The installation's work after the offer was taken; returns the failure text, or nothing when
// the process is handed over (or the offer is unusable and the thread ends silently).
std::optional<std::string> download_and_install(const JsonValue& latest, UpdateState& state) {
  const UpdateConfig& config = state.config();
  const JsonValue* url = latest.find("url");
  const JsonValue* sha = latest.find("sha256");
  // An offer without a text url and a text sha256 returns nothing, so update_download_install
  // records no error and the phase stays as it was.
  if (!url || !url->is_string() || !sha || !sha->is_string()) return std::nullopt;
  const JsonValue* version = latest.find("version");
  const std::string version_text = json_value_text(version ? *version : JsonValue());
  // The version becomes part of a file name, so it is checked before any folder or file is
  // created.
  if (!version_fits_file_name(version_text)) {
    return "La versión de la actualización no es válida; no se instalará nada.";
  }

  // The package form follows the url: a path ending in ".exe" is a setup program, anything else is
  // treated as a zip package.
  const PackageChoice choice = choose_package(url->as_string(), version_text);
  const auto work = state.work_dir();
  (void)make_private_folder(work);
  // The digest is checked on the ".part" file, and only a file that passed the check is renamed to
  // this name.
  const auto package = work / choice.file_name;
  auto part = package;
  part += ".part";

  // Zero means no signed size. The size counts only when stored as an unsigned integer; a negative
  // or fractional size is ignored, and the sink then caps the download at kMaxPackageBytes
  // instead.
  std::uint64_t expected = 0;
  if (const JsonValue* size = latest.find("size");
      size && size->is_number() && size->number_form() == JsonValue::NumberForm::Unsigned) {
    expected = size->as_u64().value_or(0);
  }

  // Resetting the percentage keeps a previous download's progress from showing at the start of
  // this one.
  set_phase(state, "downloading", "Descargando actualización…", true);
  auto file = PartFile::create(part);
  if (!file) return file.error_text();

  DownloadSink sink;
  // The sink points into `file`, which lives until this function returns and so outlasts the
  // blocking fetch; the progress lambda's reference to state holds for the same reason.
  sink.file = &*file;
  sink.expected_size = expected;
  sink.progress = [&state](std::uint32_t pct) { set_update_progress(state, pct); };
  // A false return from the sink write stops the download; the reason is left in sink.error.
  HttpChunkSink write = [&sink](std::string_view piece) { return download_sink_write(sink, piece); };
  HttpGetOptions options;
  options.timeout_ms = kDownloadTimeoutMs;
  options.deadline = kDownloadDeadline;
  options.sink = &write;
  auto response = state.hooks().fetch(url->as_string(), update_request_headers(config.current_version), options);
  // The file is closed before any result is checked, so it can be renamed or removed below.
  file->close();
  // A transport error is reported first, then a refusal from the sink (size limit or write
  // failure), then an HTTP error status.
  if (!response) return response.error_text();
  if (sink.error) return *sink.error;
  if (response->status >= 400) return "HTTP Error " + std::to_string(response->status);

  // The digest covers exactly the bytes written, since download_sink_write feeds it only after a
  // successful write.
  const Sha256Digest digest = sink.digest.finalize();
  // The comparison ignores case, so a signed digest written in upper case still matches the hex
  // text of the digest.
  if (!sha256_matches(sha->as_string(), to_hex(digest))) {
    std::error_code ignored;
    // A package with the wrong digest is removed so it is never renamed into place.
    std::filesystem::remove(part, ignored);
    return std::string("El archivo descargado no coincide con el SHA-256 firmado.");
  }
  // The file installed is the file whose digest was checked: a failed rename fails here.
  if (Status moved = rename_replace(part, package); !moved) return moved.error_text();

  set_phase(state, "installing", "Preparando instalación…");
  if (choice.setup_program) {
#ifdef _WIN32
    // The program folder is quoted because it may contain spaces; for example "--update --dir
    // \"C:\\Programs\\KQ\" --pid 1234 --from-version 1.2.0".
    const std::string parameters = "--update --dir \"" + path_to_utf8(config.program_dir) +
                                   "\" --pid " + std::to_string(updater_process_id()) +
                                   " --from-version " + config.current_version;
    // Once the setup program has started, the process quits and nothing is returned, so no error
    // phase is written; a false return is reported as a refused administrator permission.
    if (start_setup_elevated(package, parameters, config.program_dir)) {
      state.hooks().quit();
      return std::nullopt;
    }
    return std::string("Se canceló el permiso de administrador para instalar la actualización.");
#else
    // Off Windows a setup program cannot run, so the download is refused after it has been
    // verified.
    return std::string(
        "Esta actualización es un instalador de Windows (.exe) y no se puede usar en este sistema; "
        "no se instalará nada.");
#endif
  }

  // The unpack folder is emptied first so files left by an earlier attempt never mix with this
  // package.
  const auto new_dir = work / "nuevo";
  (void)remove_tree(new_dir);
  auto extracted = update::extract_package(path_to_utf8(package), path_to_utf8(new_dir),
                                           kAppDescriptor.top_folder);
  if (!extracted) return extracted.error_text();
  // A test's launch_helper hook replaces launch_update_helper; only the built-in helper also
  // receives the program file to copy.
  Status launched = state.hooks().launch_helper
                        ? state.hooks().launch_helper(config.program_dir, new_dir, version_text,
                                                      config.current_version)
                        : launch_update_helper(config.program_dir, new_dir, version_text,
                                               config.current_version, config.program_file);
  if (!launched) return "No se pudo iniciar la actualización: " + launched.error_text();
  state.hooks().quit();
  return std::nullopt;
}

}  // namespace

// The limit is checked before writing, so a refused piece leaves the file, the digest and the byte
// count unchanged.
bool download_sink_write(DownloadSink& sink, std::string_view piece) {
  const std::uint64_t limit = sink.expected_size ? sink.expected_size : update::kMaxPackageBytes;
  // Compares the piece with the room left; std::min keeps the subtraction from wrapping when the
  // bytes written already exceed the limit. With limit 1000 and 900 written, a 100-byte piece is
  // accepted and a 150-byte piece is refused.
  if (piece.size() > limit - std::min(limit, sink.written)) {
    sink.error = sink.expected_size
                     ? "La descarga supera el tamaño firmado (" + std::to_string(limit) + " bytes)."
                     : "La descarga supera el tamaño máximo (" + std::to_string(limit) + " bytes).";
    return false;
  }
  if (Status wrote = sink.file->write_all(piece); !wrote) {
    sink.error = wrote.error_text();
    return false;
  }
  sink.digest.update(piece);
  sink.written += piece.size();
  if (sink.expected_size != 0 && sink.progress) {
    // With no signed size no progress is reported. Otherwise progress is capped at 99, so even the
    // last piece reports 99; for example, 500 of 1000 bytes gives 50.
    const std::uint64_t pct = std::min<std::uint64_t>(sink.written * 100 / sink.expected_size, 99);
    sink.progress(static_cast<std::uint32_t>(pct));
  }
  return true;
}

// An empty list means nothing blocks an install. The OBS reason needs both the plug-in and a
// running OBS, and the reasons always come in this order.
std::vector<std::string> update_blockers_from(bool streaming, bool plugin_installed, bool obs_is_running) {
  std::vector<std::string> reasons;
  if (streaming) reasons.emplace_back("Hay una transmisión en curso");
  if (plugin_installed && obs_is_running) {
    reasons.emplace_back("Cierra OBS Studio un momento para actualizar su plugin");
  }
  return reasons;
}

PackageChoice choose_package(std::string_view url, std::string_view version_text) {
  std::string path(url.substr(0, url.find('?')));
  std::transform(path.begin(), path.end(), path.begin(), lower_ascii);
  PackageChoice choice;
  choice.setup_program = path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
  choice.file_name = choice.setup_program
                         ? std::string(kSetupDownloadPrefix).append(version_text).append(kSetupDownloadSuffix)
                         : std::string(kPackageDownloadPrefix).append(version_text).append(kPackageDownloadSuffix);
  return choice;
}

// One trailing ".part" is removed, and then the name must be one of the two prefix-and-suffix
// forms with a non-empty middle that passes version_fits_file_name. For example,
// "KQStreamer_v1.2.0.zip.part" reduces to the version "1.2.0" and matches.
bool is_package_download_name(std::string_view name) {
  constexpr std::string_view kPart = ".part";
  // The size test keeps a bare ".part" from being reduced to an empty name.
  if (name.size() > kPart.size() && name.substr(name.size() - kPart.size()) == kPart) {
    name.remove_suffix(kPart.size());
  }
  for (auto [prefix, suffix] : {std::pair{kSetupDownloadPrefix, kSetupDownloadSuffix},
                                std::pair{kPackageDownloadPrefix, kPackageDownloadSuffix}}) {
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
        version_fits_file_name(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

bool version_fits_file_name(std::string_view text) {
  // Accepts texts of 1 to 64 bytes. A single dot is allowed, and bytes above 0x7F, such as UTF-8
  // letters, are accepted.
  if (text.empty() || text.size() > 64) return false;
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    // Casting to unsigned keeps bytes above 0x7F from turning negative and being counted as
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
        c == '"' || c == '<' || c == '>' || c == '|') {
      return false;
    }
  }
  return true;
}

bool sha256_matches(std::string_view expected, std::string_view actual_hex) {
  // Lengths must agree, and an empty expected text never matches, not even an empty digest text.
  if (expected.empty() || expected.size() != actual_hex.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower_ascii(expected[i]) != lower_ascii(actual_hex[i])) return false;
  }
  return true;
}

JsonValue request_update_install(const std::shared_ptr<UpdateState>& state) {
  // The offer is copied so the state lock is held only for the copy and not during the checks
  // below.
  JsonValue latest;
  {
    std::lock_guard<std::mutex> guard(state->lock());
    latest = state->fields().latest;
  }
  if (latest.is_null()) return refusal("Primero busca actualizaciones.");
  // A non-object offer, a missing version, or a version that is not greater than the current one
  // gets the same refusal; an equal version is refused as well.
  const JsonValue* version = latest.is_object() ? latest.find("version") : nullptr;
  if (!version || update::compare_versions(update::parse_version(json_value_text(*version)),
                                           update::parse_version(state->config().current_version)) <= 0) {
    return refusal("La versión ofrecida no es más nueva que la instalada.");
  }
  auto reasons = state->hooks().blockers();
  if (!reasons.empty()) {
    std::string joined;
    // Reasons are joined with ". ", so ["A", "B"] gives "A. B".
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : ". ") + reason;
    return refusal(joined);
  }
  // exchange returns the old value, so only the first caller sets the flag. It is taken after
  // every other refusal, so a refused request leaves it clear.
  if (state->installing.exchange(true)) return refusal("Ya hay una actualización en curso.");
  // The lambda copies the offer and the shared pointer, keeping the state alive for the detached
  // thread after the caller has dropped its reference.
  state->hooks().spawn([latest, state] { update_download_install(latest, state); });
  JsonValue answer = JsonValue::object();
  answer.append_member("ok", true);
  return answer;
}

void update_download_install(JsonValue latest, std::shared_ptr<UpdateState> state) {
  // The flag is cleared after the error phase is written, on every way out of
  // download_and_install.
  if (auto failure = download_and_install(latest, *state)) set_phase(*state, "error", *failure);
  state->installing.store(false);
}

}  // namespace kq
