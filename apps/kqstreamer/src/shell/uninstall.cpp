#include "shell/uninstall.h"

#include <algorithm>
#include <cstdio>

#include "config/data_folder.h"
#include "config/log.h"
#include "kq/core/appwin.h"
#include "kq/core/autostart.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "net/obs_places.h"
#include "shell/instance_file.h"
#include "shell/self_process.h"
#include "shell/tray_actions.h"
#include "update/update_apply.h"
#include "update/update_install.h"
#include "update/update_settings.h"
#include "update/update_state.h"

namespace kq {

const std::vector<std::string>& data_folder_entries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> names = {"config.json",  "channels.json",        "paired.json",     kInstanceFileName,
                                      kLogFileName,   kPreviousLogFileName, kTrayIconFileName, kUpdateFolderName};
    for (std::string& profile : app_window_profile_names()) names.push_back(std::move(profile));
    return names;
  }();
  return entries;
}

namespace {

// A path made comparable: normalised, without a trailing separator, lower-cased when asked.
std::string comparable(const std::filesystem::path& path, bool ignore_case) {
  std::filesystem::path normal = path.lexically_normal();
  std::string text = path_to_utf8(normal);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) {
    // keep a root such as "/" or "C:\"
    if (std::filesystem::path(path_from_utf8(text)) == normal.root_path()) break;
    text.pop_back();
  }
  if (ignore_case) {
    text = lower_case_text(text);
    std::replace(text.begin(), text.end(), '/', '\\');
  }
  return text;
}

bool inside_or_equal(const std::string& inner, const std::string& outer, bool ignore_case) {
  if (inner == outer) return true;
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  const char separator = inner[outer.size()];
  const char last = outer.empty() ? '\0' : outer.back();
  const bool sep = separator == '/' || (ignore_case && separator == '\\');
  const bool outer_ends = last == '/' || (ignore_case && last == '\\');
  return sep || outer_ends;
}

std::string without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) {
    if (std::filesystem::path(path_from_utf8(text)) == path.root_path()) break;
    text.pop_back();
  }
  return text;
}

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? lower_case_text(a) == lower_case_text(b) : a == b;
}

template <typename Names>
bool listed_name(std::string_view name, const Names& names, bool ignore_case) {
  for (const auto& entry : names) {
    if (same_name(name, entry, ignore_case)) return true;
  }
  return false;
}

// A listed name, the copy of an unreadable one kept aside ("<name>.bad") or a save's temporary
// ("<name>.<pid>.<n>.tmp").
template <typename Names>
bool listed_or_kept_aside(std::string_view name, const Names& names, bool ignore_case) {
  if (listed_name(name, names, ignore_case)) return true;
  if (temporary_sibling_pid(name)) {
    std::string_view base = name.substr(0, name.size() - 4);  // ".tmp"
    base = base.substr(0, base.rfind('.'));
    base = base.substr(0, base.rfind('.'));
    return listed_name(base, names, ignore_case);
  }
  constexpr std::string_view kBad = ".bad";
  if (name.size() > kBad.size() && same_name(name.substr(name.size() - kBad.size()), kBad, ignore_case)) {
    return listed_name(name.substr(0, name.size() - kBad.size()), names, ignore_case);
  }
  return false;
}

// The updater's work folder, when it is a real folder: the updater's entries in it, then the
// folder once nothing else is left. False when there is no such folder.
bool plan_update_work_folder(const std::filesystem::path& folder, bool ignore_case, const UninstallDisk& disk,
                             UninstallPlan& plan) {
  if (disk.kind(folder) != EntryKind::Folder) return false;
  if (const auto names = disk.names(folder)) {
    for (const std::string& name : *names) {
      if (is_update_work_entry(name, ignore_case)) plan.remove.push_back(folder / path_from_utf8(name));
    }
  }
  plan.remove_if_empty.push_back(folder);
  return true;
}

// True when a name on the way to `named` (an absolute path as written, before ".." or links are
// taken apart) is a link or junction. The known folders and those above them are the system's
// and the user's own layout and are not asked.
bool named_through_link(const std::filesystem::path& named, const UninstallDisk& disk,
                        const std::function<bool(const std::filesystem::path&)>& guarded) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : named) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    if (part == "." || part == ".." || !prefix.has_relative_path() || guarded(prefix)) continue;
    if (disk.kind(prefix) == EntryKind::Link) return true;
  }
  return false;
}

// Each path once, where it first comes.
void drop_repeats(std::vector<std::filesystem::path>& paths, bool ignore_case) {
  std::vector<std::string> seen;
  std::erase_if(paths, [&](const std::filesystem::path& path) {
    std::string key = comparable(path, ignore_case);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
    seen.push_back(std::move(key));
    return false;
  });
}

}  // namespace

std::filesystem::path absolute_data_folder(const std::filesystem::path& data_folder,
                                           const std::filesystem::path& current_folder) {
  if (data_folder.empty()) return current_folder;
  if (data_folder.is_absolute()) return data_folder;
  return current_folder / data_folder;
}

bool is_own_data_entry(std::string_view name, bool ignore_case) {
  return listed_or_kept_aside(name, data_folder_entries(), ignore_case);
}

bool is_update_work_entry(std::string_view name, bool ignore_case) {
  static constexpr std::string_view kEntries[] = {
      kUpdateStateFileName, kUpdateStateTempName, kUpdateManifestFileName,   kUpdateResultFileName,
      kApplyLogFileName,    kBackupFolderName,    kInstalledEntriesFileName, kUnpackFolderName,
      kAppDescriptor.program_file};
  return listed_or_kept_aside(name, kEntries, ignore_case) || is_package_download_name(name);
}

UninstallDisk system_uninstall_disk() {
  UninstallDisk disk;
  disk.kind = entry_kind;
  disk.names = [](const std::filesystem::path& folder) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return std::nullopt;
      names.push_back(path_to_utf8(it->path().filename()));
    }
    if (error) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
  };
  disk.real_path = real_folder_path;
  return disk;
}

bool streamer_folder_name(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return lower_case_text(path_to_utf8(normal.filename())).find("streamer") != std::string::npos;
}

bool is_protected_path(const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& protected_folders, bool ignore_case) {
  const std::filesystem::path normal = path.lexically_normal();
  if (normal.empty() || normal.relative_path().empty()) return true;  // a root or nothing
  const std::string target = comparable(normal, ignore_case);
  for (const auto& folder : protected_folders) {
    if (folder.empty()) continue;
    // The target is that folder, or holds it.
    if (inside_or_equal(comparable(folder, ignore_case), target, ignore_case)) return true;
  }
  return false;
}

UninstallPlan plan_uninstall(const UninstallFacts& facts, const UninstallDisk& disk) {
  UninstallPlan plan;
  // The known folders as named and as they are on the disk (a home folder reached through a
  // link is still the home folder).
  std::vector<std::filesystem::path> protected_folders = facts.protected_folders;
  for (const auto& folder : facts.protected_folders) {
    if (!folder.empty() && folder.is_absolute()) protected_folders.push_back(disk.real_path(folder));
  }
  auto guarded = [&](const std::filesystem::path& path) {
    return is_protected_path(path, protected_folders, facts.ignore_case);
  };
  const auto& kind = disk.kind;

  if (facts.plugin_folder && !facts.plugin_folder->empty()) {
    const EntryKind plugin = kind(*facts.plugin_folder);
    if (plugin == EntryKind::Link) {
      plan.plugin_is_link = true;
    } else if (plugin != EntryKind::Missing && !guarded(*facts.plugin_folder)) {
      plan.remove.push_back(*facts.plugin_folder);
    }
  }

  // The data folder, where it really is: the program's entries in it, then the folder once it
  // is left empty, unless it is a known folder or was named through a link.
  const std::filesystem::path named = absolute_data_folder(facts.data_folder, facts.current_folder);
  if (!named.empty()) {
    const bool through_link = named_through_link(named, disk, guarded);
    const std::filesystem::path folder =
        path_from_utf8(without_trailing_separators(disk.real_path(named).lexically_normal()));
    if (kind(folder) == EntryKind::Folder) {
      const std::optional<std::vector<std::string>> names = disk.names(folder);
      std::vector<std::string> own;
      if (!names) own = data_folder_entries();  // unreadable: each by its name
      for (const std::string& name : names ? *names : std::vector<std::string>{}) {
        if (is_own_data_entry(name, facts.ignore_case)) own.push_back(name);
      }
      for (const std::string& name : own) {
        const std::filesystem::path entry = folder / path_from_utf8(name);
        if (same_name(name, kUpdateFolderName, facts.ignore_case)) {
          plan_update_work_folder(entry, facts.ignore_case, disk, plan);
        } else {
          plan.remove.push_back(entry);
        }
      }
      if (!through_link && !guarded(folder)) {
        plan.remove_if_empty.push_back(folder);
        const std::filesystem::path parent = folder.parent_path();
        if (!parent.empty() && parent != folder && streamer_folder_name(parent) && !guarded(parent) &&
            kind(parent) == EntryKind::Folder) {
          plan.remove_if_empty.push_back(parent);
        }
      }
    }
  }

  // Beside the program: its own file and the package's files, each by its place and name and
  // only through real folders; the updater's entries in data/actualizacion; then the folders
  // they leave empty, and the program folder itself when it is named like the product.
  const std::filesystem::path& top = facts.program_folder;
  if (!top.empty()) {
    if (!facts.program_file.empty()) plan.remove.push_back(top / path_from_utf8(facts.program_file));
    std::vector<std::filesystem::path> package_folders;
    for (std::string_view file : facts.package_files) {
      std::filesystem::path place = top;
      bool through_folders = true;
      for (std::size_t start = 0, slash; (slash = file.find('/', start)) != std::string_view::npos; start = slash + 1) {
        place /= path_from_utf8(std::string(file.substr(start, slash - start)));
        through_folders = through_folders && kind(place) == EntryKind::Folder && !guarded(place);
        if (!through_folders) break;
        package_folders.push_back(place);
      }
      if (!through_folders) continue;
      place /= path_from_utf8(std::string(file.substr(file.rfind('/') + 1)));
      const EntryKind found = kind(place);
      if (found == EntryKind::File || found == EntryKind::Link) plan.remove.push_back(place);
    }
    const std::filesystem::path install_data = top / "data";
    if (kind(install_data) == EntryKind::Folder && !guarded(install_data) &&
        plan_update_work_folder(install_data / kUpdateFolderName, facts.ignore_case, disk, plan)) {
      plan.remove_if_empty.push_back(install_data);
    }
    plan.remove_if_empty.insert(plan.remove_if_empty.end(), package_folders.begin(), package_folders.end());
    if (streamer_folder_name(top) && !guarded(top) && kind(top) == EntryKind::Folder) {
      plan.remove_if_empty.push_back(top);
    }
  }
  drop_repeats(plan.remove, facts.ignore_case);
  drop_repeats(plan.remove_if_empty, facts.ignore_case);
  // A folder after everything inside it.
  std::stable_sort(plan.remove_if_empty.begin(), plan.remove_if_empty.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return plan;
}

void run_uninstall(const CommandLineOptions& options) {
  // 1 and 2. Confirmation and elevation (both skipped with --yes / --si).
  if (!options.silent) {
    if (!confirm_uninstall()) exit_process_now(0);
    if (!running_as_admin() && !options.no_elevate) {
      if (relaunch_elevated({"--uninstall", "--no-elevate"})) exit_process_now(0);
    }
  }

  // 3. The program's other copies (a running tray instance too, without its quit steps).
  const std::uint32_t self = current_process_id();
  const std::string own_name = lower_case_text(program_process_name());
  for (const ProcessEntry& process : list_processes()) {
    if (process.pid != self && lower_case_text(process.exe) == own_name) terminate_process(process.pid);
  }

  // 4. The app window's browser.
  if (auto browser = find_browser()) {
    for (std::uint32_t pid : browser_profile_pids(profile_dir("ventana", browser->exe))) terminate_process(pid);
  }

  // 6. Start at log-on (its answer does not matter here).
  JsonValue ignored = autostart_disable();
  (void)ignored;

  // 7 to 9. Firewall rule, uninstall entry, shortcuts.
  remove_system_registrations();

  // 5 and 10. The plug-in folder, the data folder and the program's files.
  UninstallFacts facts;
  facts.data_folder = data_folder();
  std::error_code no_current;
  facts.current_folder = std::filesystem::current_path(no_current);
  const std::optional<std::filesystem::path> self_path = exe_path();
  facts.program_folder = self_path ? self_path->parent_path() : program_dir();
  facts.program_file = self_path ? path_to_utf8(self_path->filename()) : std::string(program_process_name());
  facts.plugin_folder = obs_plugin_base();
  facts.protected_folders = known_folders();
  facts.ignore_case = paths_ignore_case();
  const UninstallPlan plan = plan_uninstall(facts, system_uninstall_disk());
  carry_out(plan, facts.program_folder / path_from_utf8(facts.program_file));

  // 11. The final message.
  if (!options.silent) show_uninstalled_message();
  exit_process_now(0);
}

}  // namespace kq
