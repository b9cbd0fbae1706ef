/*
 * Carries out the update hand-off. launch_update_helper copies the running program into the
 * installation's work folder and starts that copy with --apply-update. The copy then runs
 * apply_update: it waits for the old process and moves the installation's own entries, plus any
 * the package replaces, into a backup. It then moves the new entries in, and on failure removes
 * them and moves the backup back. Time, sleeping, waiting, moving and starting all go through
 * ApplyEnv, which system_apply_env fills with the real calls. The installed names are recorded in
 * the work folder and read back by the next update.
 */
#include "update/update_apply.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "config/data_folder.h"
#include "config/log.h"
#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/wallclock.h"
#include "kq/os_error.h"
#include "kq/update/zip_reader.h"
#include "update/update_settings.h"
#include "update/update_state.h"

namespace kq {

namespace {

namespace fs = std::filesystem;

// A move that fails because the entry is in use is tried this many times, one second apart. That
// is at most nine seconds of waiting per entry.
constexpr int kMoveAttempts = 10;
// Up to one minute is spent waiting for the old process, followed by a further 1.5 s pause before
// anything is moved.
constexpr std::chrono::milliseconds kProcessWait{60000};
constexpr std::chrono::milliseconds kAfterWaitPause{1500};

// These two names stay where they are: they are never moved into the backup and never taken from
// the package.
bool is_kept(const std::string& name) {
  return name == kAppDescriptor.keep[0] || name == kAppDescriptor.keep[1];
}

// symlink_status is used, so a link to a folder does not count as a folder, and any error counts
// as not a folder.
bool is_real_folder(const fs::path& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

// The link itself is checked, so a dangling link also counts as existing.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Compares components after lexical normalization only, without resolving links. With folder a/b,
// both a/b/c and a/b count as inside, but a/bc does not.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto [end, ignored] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// A name the record may hold: one plain entry of the installation folder.
bool plain_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

fs::path work_folder_of(const fs::path& install) { return install / "data" / kUpdateFolderName; }

}  // namespace

// A single bad element discards the whole record. The fallback (the program file plus
// kReleaseEntries) is also used when the record is missing or not an object, or has no entries
// array.
std::vector<std::string> installation_entries(const fs::path& install_dir) {
  if (auto record = load_json_file(work_folder_of(install_dir) / kInstalledEntriesFileName);
      record && record->is_object()) {
    if (const JsonValue* entries = record->find("entries"); entries && entries->is_array()) {
      std::vector<std::string> names;
      bool usable = true;
      for (const JsonValue& name : entries->as_array()) {
        usable = usable && name.is_string() && plain_entry_name(name.as_string());
        if (usable) names.push_back(name.as_string());
      }
      if (usable) return names;
    }
  }
  std::vector<std::string> names{std::string(kAppDescriptor.program_file)};
  for (std::string_view entry : kReleaseEntries) names.emplace_back(entry);
  return names;
}

// Write errors are ignored. The list written here is what the next update treats as the
// installation's own entries.
void record_installation_entries(const fs::path& install_dir, const std::vector<std::string>& names) {
  JsonValue list = JsonValue::array();
  for (const auto& name : names) list.push_back(JsonValue(name));
  JsonValue record = JsonValue::object();
  record.append_member("entries", std::move(list));
  (void)write_file_replace(work_folder_of(install_dir) / kInstalledEntriesFileName, to_json_pretty(record),
                           FileAccess::OwnerOnly);
}

ApplyEnv system_apply_env() {
  ApplyEnv env;
  env.now = unix_time_now;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.wait_process = wait_for_process_end;
  env.move_once = move_entry_once;
  env.start = start_detached;
  return env;
}

// The copy is started instead of the running program, and it runs with the work folder as its
// working directory.
Status launch_update_helper(const fs::path& program_dir, const fs::path& new_dir, const std::string& version,
                            const std::string& current_version, const fs::path& running_program) {
  const fs::path work = program_dir / "data" / kUpdateFolderName;
  if (Status made = make_private_folder(work); !made) return made;
  const fs::path copy = work / std::string(kAppDescriptor.program_file);
  if (Status copied = copy_program_file(running_program, copy); !copied) return copied;
  // The order here must match parse_apply_update: new folder, installation folder and pid come
  // right after --apply-update, and the named options follow.
  return start_detached(copy,
                        {"--apply-update", path_to_utf8(new_dir), path_to_utf8(program_dir),
                         std::to_string(updater_process_id()), "--version", version, "--from-version",
                         current_version},
                        work);
}

// Returns false without touching anything when the copy is the running program itself. Otherwise
// the copy is removed, retrying with a pause in between, and the result says whether it is gone. A
// missing copy counts as removed.
bool remove_hand_off_copy(const fs::path& program_dir, const fs::path& running_program, int attempts,
                          std::chrono::milliseconds pause) {
  const fs::path copy = work_folder_of(program_dir) / std::string(kAppDescriptor.program_file);
  std::error_code error;
  if (!running_program.empty() && fs::equivalent(copy, running_program, error)) return false;
  for (int attempt = 1;; ++attempt) {
    if (!exists_no_follow(copy)) return true;
    // With attempts at 1 or below there is exactly one try.
    if (remove_tree(copy) || attempt >= attempts) return !exists_no_follow(copy);
    std::this_thread::sleep_for(pause);
  }
}

void write_update_log(const fs::path& file, const std::string& text) {
  (void)append_file(file, format_log_line(local_time_now(), text));
}

// Counts files recursively, entering only real folders. A link counts as one file, folders
// themselves are not counted, and a folder that cannot be opened counts as 0.
std::size_t count_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (is_real_folder(it->path())) count += count_files(it->path());
    else ++count;
  }
  return count;
}

// An iteration error after opening ends the list early without reporting an error. Sorting by byte
// value gives the moves a fixed order.
Result<std::vector<std::string>> list_dir_sorted(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return Error{os_error_text(error.value())};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    names.push_back(path_to_utf8(it->path().filename()));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

// The target's parent folders are created before every attempt. Only an in-use failure is retried;
// any other failure returns at once.
Status move_with_retry(const fs::path& from, const fs::path& to, const ApplyEnv& env) {
  for (int attempt = 1;; ++attempt) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (error) return Error{os_error_text(error.value())};
    MoveAttempt moved = env.move_once(from, to);
    if (moved.ok) return ok_status();
    if (!moved.in_use || attempt == kMoveAttempts) return Error{moved.error};
    env.sleep(std::chrono::seconds(1));
  }
}

JsonValue apply_update(const UpdateApplyRequest& request, const ApplyEnv& env) {
  const fs::path written_install = path_from_utf8(request.install_dir);
  std::error_code error;
  // The path is made absolute so that the logged and recorded paths do not depend on the working
  // directory. If that fails, the path as given is used.
  fs::path install = fs::absolute(written_install, error);
  if (error) install = written_install;
  const fs::path work = install / "data" / kUpdateFolderName;
  (void)make_private_folder(work);
  const fs::path log = work / kApplyLogFileName;
  const fs::path backup = work / kBackupFolderName;
  // The notes file is kept apart from the other entries. It is replaced only when the package
  // brings its own copy.
  const std::string notes(kAppDescriptor.extra_keep);

  JsonValue result = JsonValue::object();
  result.append_member("ok", false);
  result.append_member("version", request.version);
  result.append_member("from", request.from_version);
  const double started = env.now();
  // A non-finite clock reading is stored as null instead of an invalid JSON number.
  result.append_member("time", std::isfinite(started) ? JsonValue::from_double(started) : JsonValue());
  write_update_log(log, "Instalando v" + request.version + " sobre v" + request.from_version + " en " +
                            path_to_utf8(install));

  // A pid of 0 means none was given, so there is nothing to wait for.
  if (request.pid != 0) {
    env.wait_process(request.pid, kProcessWait);
    env.sleep(kAfterWaitPause);
  }

  const fs::path new_dir = path_from_utf8(request.new_dir);
  std::error_code kind_error;
  // A regular file is unpacked as a package into the work folder. Anything else, including an
  // error, is treated as an already unpacked folder.
  const bool from_file = fs::is_regular_file(new_dir, kind_error);
  const fs::path new_tree = from_file ? work / kUnpackFolderName : new_dir;
  (void)remove_tree(backup);

  std::vector<std::string> moved;      // old entries now in the backup
  std::vector<std::string> installed;  // new entries now in the installation
  bool notes_in_backup = false;        // the old notes file waits in the backup
  std::size_t files = 0;
  std::string failure;

  auto run = [&]() -> bool {
    if (from_file) {
      auto count = update::extract_package(path_to_utf8(new_dir), path_to_utf8(new_tree),
                                           kAppDescriptor.top_folder);
      // The comma expression stores the error text and makes the lambda return false.
      if (!count) return failure = count.error_text(), false;
      files = *count;
    } else if (is_real_folder(new_tree)) {
      files = count_files(new_tree);
    } else {
      failure = "no existe la carpeta de la versión nueva: " + request.new_dir;
      return false;
    }
    auto new_names = list_dir_sorted(new_tree);
    if (!new_names) return failure = new_names.error_text(), false;
    auto old_names = list_dir_sorted(install);
    if (!old_names) return failure = old_names.error_text(), false;
    // Only the installation's own entries go aside, and whatever the new version replaces;
    // everything else in the folder (a user's files beside the program) stays where it is.
    const std::vector<std::string> own = installation_entries(install);
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Example: the old entries are {program, lib, user.txt}, own lists program and lib, and the
    // package holds program and lib2. Then program and lib go to the backup and user.txt stays.
    for (const auto& name : *old_names) {
      if (is_kept(name) || name == notes) continue;
      if (!listed(own, name) && !listed(*new_names, name)) continue;
      if (Status s = move_with_retry(install / name, backup / name, env); !s) {
        return failure = s.error_text(), false;
      }
      moved.push_back(name);
    }
    // The notes file stays unless the package brings a new copy; the old copy then waits in the
    // backup so a rollback can put it back.
    if (std::find(new_names->begin(), new_names->end(), notes) != new_names->end() &&
        exists_no_follow(install / notes)) {
      if (Status s = move_with_retry(install / notes, backup / notes, env); !s) {
        return failure = s.error_text(), false;
      }
      notes_in_backup = true;
    }
    // A kept name in the package is left in the new tree, so the installed copy stays untouched.
    for (const auto& name : *new_names) {
      if (is_kept(name)) continue;
      if (Status s = move_with_retry(new_tree / name, install / name, env); !s) {
        return failure = s.error_text(), false;
      }
      installed.push_back(name);
    }
    return true;
  };

  if (run()) {
    result.set("ok", true);
    result.append_member("files", JsonValue::from_u64(files));
    result.append_member("clean", true);
    write_update_log(log, "Listo: instalación limpia, " + std::to_string(files) +
                              " archivo(s); se quitaron " + std::to_string(moved.size()) +
                              " elemento(s) de la versión anterior.");
    (void)remove_tree(backup);
    (void)make_program_runnable(install / std::string(kAppDescriptor.program_file));
    // Only the names moved in from the package are recorded, so exactly those count as the
    // installation's own next time.
    record_installation_entries(install, installed);
  } else {
    result.append_member("error", failure);
    write_update_log(log, "ERROR: " + failure + ". Restaurando la versión anterior…");
    // Removing the installed entries first frees their names, so the backup's entries can move
    // back. Each failure is logged and the rollback carries on.
    for (const auto& name : installed) {
      if (Status s = remove_tree(install / name); !s) {
        write_update_log(log, "  no se pudo quitar " + name + ": " + s.error_text());
      }
    }
    // The old notes file goes back together with the moved entries.
    std::vector<std::string> restore = moved;
    if (notes_in_backup) restore.push_back(notes);
    for (const auto& name : restore) {
      if (Status s = move_with_retry(backup / name, install / name, env); !s) {
        write_update_log(log, "  no se pudo restaurar " + name + ": " + s.error_text());
      }
    }
  }

  // Only the apply step's own unpack folder is deleted with its content; a folder handed in from
  // elsewhere is removed only when the moves left it empty.
  if (from_file || inside(new_tree, work)) {
    (void)remove_tree(new_tree);
  } else {
    std::error_code ignored;
    // fs::remove deletes only an empty folder, so a handed-in folder that still holds leftovers,
    // such as kept names, stays.
    fs::remove(new_tree, ignored);
  }
  (void)write_file_replace(work / kUpdateResultFileName, to_json_compact(result), FileAccess::OwnerOnly);
  // The hand-off copy has done its work. A system that lets a running program's file go (Linux)
  // loses it here; elsewhere the relaunched program removes it once this process has ended.
  (void)remove_tree(work / std::string(kAppDescriptor.program_file));

  // The relaunch also runs after a rollback, which starts the restored old version.
  if (!request.no_relaunch) {
    const fs::path program = install / std::string(kAppDescriptor.program_file);
    const std::string prefix = "No se pudo volver a abrir " + std::string(kAppDescriptor.display_name) + ": ";
    if (!exists_no_follow(program)) {
      write_update_log(log, prefix + "no se encontró " + std::string(kAppDescriptor.program_file));
    } else {
      // --no-elevate is always passed, and --no-window only when the request was quiet.
      std::vector<std::string> args{"--no-elevate"};
      if (request.quiet) args.emplace_back("--no-window");
      if (Status s = env.start(program, args, install); !s) write_update_log(log, prefix + s.error_text());
    }
  }
  // After a failure, ok stays false and error holds the first failure's text. The same object has
  // already been written to the result file.
  return result;
}

}  // namespace kq
