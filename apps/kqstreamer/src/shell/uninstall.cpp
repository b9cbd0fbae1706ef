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

const std::vector<std::string_view> kProgramFolderEntries(std::begin(kReleaseEntries), std::end(kReleaseEntries));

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

bool listed_entry(std::string_view name, bool ignore_case) {
  for (const std::string& entry : data_folder_entries()) {
    if (same_name(name, entry, ignore_case)) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path absolute_data_folder(const std::filesystem::path& data_folder,
                                           const std::filesystem::path& current_folder) {
  if (data_folder.empty()) return current_folder;
  if (data_folder.is_absolute()) return data_folder;
  return current_folder / data_folder;
}

bool is_own_data_entry(std::string_view name, bool ignore_case) {
  if (listed_entry(name, ignore_case)) return true;
  // A save's temporary: "<name>.<pid>.<n>.tmp".
  if (temporary_sibling_pid(name)) {
    std::string_view base = name.substr(0, name.size() - 4);  // ".tmp"
    base = base.substr(0, base.rfind('.'));
    base = base.substr(0, base.rfind('.'));
    return listed_entry(base, ignore_case);
  }
  // The copy of an unreadable file kept aside: "<name>.bad".
  constexpr std::string_view kBad = ".bad";
  if (name.size() > kBad.size() && same_name(name.substr(name.size() - kBad.size()), kBad, ignore_case)) {
    return listed_entry(name.substr(0, name.size() - kBad.size()), ignore_case);
  }
  return false;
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

  // The data folder, where it really is. As a whole when it holds nothing but the program's own
  // entries; otherwise (other files, a known folder, a folder named through a link, a folder
  // that cannot be read) only those entries, and the folder stays with everything else.
  const std::filesystem::path named = absolute_data_folder(facts.data_folder, facts.current_folder);
  if (!named.empty()) {
    const bool named_through_link = kind(path_from_utf8(without_trailing_separators(named))) == EntryKind::Link;
    const std::filesystem::path folder =
        path_from_utf8(without_trailing_separators(disk.real_path(named).lexically_normal()));
    if (kind(folder) == EntryKind::Folder) {
      const std::optional<std::vector<std::string>> names = disk.names(folder);
      const bool only_own =
          names && std::all_of(names->begin(), names->end(),
                               [&](const std::string& name) { return is_own_data_entry(name, facts.ignore_case); });
      if (only_own && !named_through_link && !guarded(folder)) {
        plan.remove.push_back(folder);
      } else if (names) {
        for (const std::string& name : *names) {
          if (is_own_data_entry(name, facts.ignore_case)) plan.remove.push_back(folder / path_from_utf8(name));
        }
      } else {
        for (const std::string& entry : data_folder_entries()) plan.remove.push_back(folder / path_from_utf8(entry));
      }
      const std::filesystem::path parent = folder.parent_path();
      if (!parent.empty() && parent != folder && streamer_folder_name(parent) && !guarded(parent) &&
          kind(parent) == EntryKind::Folder) {
        plan.remove_if_empty.push_back(parent);
      }
    }
  }

  // The program's own files beside it, then its folder when nothing else is left there.
  if (!facts.program_folder.empty()) {
    if (!facts.program_file.empty()) plan.remove.push_back(facts.program_folder / path_from_utf8(facts.program_file));
    std::vector<std::string_view> entries = kProgramFolderEntries;
    for (const std::string& name : facts.recorded_entries) {
      const bool known = name == facts.program_file || name == "data" || name == "tools" ||
                         std::find(entries.begin(), entries.end(), name) != entries.end();
      if (!known) entries.push_back(name);
    }
    for (std::string_view entry : entries) {
      const std::filesystem::path own = facts.program_folder / path_from_utf8(entry);
      if (kind(own) != EntryKind::Missing) plan.remove.push_back(own);
    }
    // The updater's work folder in the installation's data folder, and that folder once empty.
    const std::filesystem::path install_data = facts.program_folder / "data";
    if (kind(install_data / "actualizacion") != EntryKind::Missing) plan.remove.push_back(install_data / "actualizacion");
    if (kind(install_data) == EntryKind::Folder) plan.remove_if_empty.push_back(install_data);
    if (streamer_folder_name(facts.program_folder) && !guarded(facts.program_folder) &&
        kind(facts.program_folder) == EntryKind::Folder) {
      plan.remove_if_empty.push_back(facts.program_folder);
    }
  }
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
  facts.recorded_entries = installation_entries(facts.program_folder);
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
