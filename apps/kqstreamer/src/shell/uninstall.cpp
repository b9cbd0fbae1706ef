#include "shell/uninstall.h"

#include <algorithm>
#include <cstdio>

#include "config/data_folder.h"
#include "kq/core/appwin.h"
#include "kq/core/autostart.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "net/obs_places.h"
#include "shell/self_process.h"
#include "update/update_apply.h"
#include "update/update_settings.h"

namespace kq {

const std::vector<std::string_view> kDataFolderEntries = {
    "config.json",      "channels.json",       "paired.json",         "instancia.json",
    "kqstreamer.log",   "kqstreamer.anterior.log", "kqstreamer_cian.ico", "actualizacion",
    "ventana",          "ventana_chrome",      "ventana_brave",       "ventana_vivaldi",
    "ventana_opera",    "ventana_chromium",    "ventana_chromium-browser",
    "ventana_google-chrome", "ventana_google-chrome-stable",
};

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

}  // namespace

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

UninstallPlan plan_uninstall(const UninstallFacts& facts,
                             const std::function<EntryKind(const std::filesystem::path&)>& kind) {
  UninstallPlan plan;
  auto guarded = [&](const std::filesystem::path& path) {
    return is_protected_path(path, facts.protected_folders, facts.ignore_case);
  };

  if (facts.plugin_folder && !facts.plugin_folder->empty()) {
    const EntryKind plugin = kind(*facts.plugin_folder);
    if (plugin == EntryKind::Link) {
      plan.plugin_is_link = true;
    } else if (plugin != EntryKind::Missing && !guarded(*facts.plugin_folder)) {
      plan.remove.push_back(*facts.plugin_folder);
    }
  }

  // The data folder as a whole, unless it is (or holds) a known folder: then only what the
  // program keeps in it.
  if (!facts.data_folder.empty()) {
    if (!guarded(facts.data_folder)) {
      plan.remove.push_back(facts.data_folder);
    } else if (kind(facts.data_folder) == EntryKind::Folder) {
      for (std::string_view entry : kDataFolderEntries) {
        plan.remove.push_back(facts.data_folder / path_from_utf8(entry));
      }
    }
    const std::filesystem::path parent = facts.data_folder.lexically_normal().parent_path();
    if (!parent.empty() && parent != facts.data_folder.lexically_normal() &&
        streamer_folder_name(parent) && !guarded(parent) && kind(parent) == EntryKind::Folder) {
      plan.remove_if_empty.push_back(parent);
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
  const std::optional<std::filesystem::path> self_path = exe_path();
  facts.program_folder = self_path ? self_path->parent_path() : program_dir();
  facts.program_file = self_path ? path_to_utf8(self_path->filename()) : std::string(program_process_name());
  facts.recorded_entries = installation_entries(facts.program_folder);
  facts.plugin_folder = obs_plugin_base();
  facts.protected_folders = known_folders();
  facts.ignore_case = paths_ignore_case();
  const UninstallPlan plan = plan_uninstall(facts, entry_kind);
  carry_out(plan, facts.program_folder / path_from_utf8(facts.program_file));

  // 11. The final message.
  if (!options.silent) show_uninstalled_message();
  exit_process_now(0);
}

}  // namespace kq
