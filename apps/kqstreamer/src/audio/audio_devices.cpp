/*
 * Builds the list of applications the channel editor offers from a process snapshot and the
 * platform's audio sessions, turns endpoint and application lists into JSON arrays, and finds the
 * process a channel targets. build_audio_app_list does the main work. It first takes the sessions
 * and merges them by lower-cased executable name. It then adds well-known running programs that
 * have no session, and stable-sorts the whole table by audio_app_order. list_audio_apps and
 * resolve_target_process wrap the same builder around fresh calls to list_processes and
 * list_audio_sessions.
 */
#include "audio/audio_devices.h"

#include <algorithm>
#include <map>

#include "kq/ascii.h"
#include "kq/proto/crypto.h"
#include "base/wide_text.h"

namespace kq {

namespace {

// A prefix longer than the text never matches: substr clamps to the text's length, which then
// differs from the prefix's size.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The program itself: "KQStreamer.exe" on Windows, "KQStreamer" on Linux.
bool is_own_program(std::string_view lower) {
  return lower == "kqstreamer.exe" || lower == "kqstreamer";
}

bool is_helper(std::string_view lower) {
  if (starts_with(lower, "kqstreamer_setup")) return true;
  for (std::string_view word : {"crashhandler", "brokerservice", "sandbox", "webview2"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

// Any name starting with "kq" counts, and so does any name that holds one of the words anywhere,
// so short words such as "cod" or "obs" also match longer names containing them.
bool is_well_known(std::string_view lower) {
  if (starts_with(lower, "kq")) return true;
  for (std::string_view word : {"discord", "spotify", "chrome", "msedge", "firefox", "opera",
                                "brave", "cod", "warzone", "valorant", "fortnite", "obs",
                                "tiktok", "vlc", "steam"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

}  // namespace

std::string app_title_from_exe(std::string_view exe) {
  // Example: "game.EXE.exe" loses ".exe" in the first loop and ".EXE" in the second, giving
  // "game"; other spellings such as ".Exe" stay.
  std::string_view t = exe;
  while (t.size() >= 4 && t.substr(t.size() - 4) == ".exe") t.remove_suffix(4);
  while (t.size() >= 4 && t.substr(t.size() - 4) == ".EXE") t.remove_suffix(4);
  return std::string(t);
}

bool audio_app_order(const AudioAppInfo& a, const AudioAppInfo& b) {
  if (a.active != b.active) return a.active;
  return lower_text(a.title) < lower_text(b.title);
}

std::vector<AudioAppInfo> build_audio_app_list(const std::vector<ProcessEntry>& processes,
                                               const std::vector<AudioSessionEntry>& sessions) {
  // Process ids under 5 and nameless processes are dropped; a repeated pid keeps its first name.
  std::map<std::uint32_t, std::string> names;
  for (const ProcessEntry& p : processes) {
    if (p.pid >= 5 && !p.exe.empty()) names.emplace(p.pid, p.exe);
  }
  std::vector<AudioAppInfo> table;
  // by_key maps each lower-cased executable name to its row in table, so each executable gets one
  // row however many sessions or processes it has.
  std::map<std::string, std::size_t> by_key;

  for (const AudioSessionEntry& session : sessions) {
    if (session.pid < 5) continue;
    auto name = names.find(session.pid);
    if (name == names.end()) continue;
    const std::string key = ascii_lower(name->second);
    if (is_own_program(key)) continue;
    std::string title = session.display_name;
    // An empty or "@"-prefixed display name is not shown; the executable name without ".exe" is
    // used instead.
    if (title.empty() || title.front() == '@') title = app_title_from_exe(name->second);
    auto known = by_key.find(key);
    if (known != by_key.end()) {
      // A later session of the same executable only matters when it plays: it marks the row active
      // and its pid replaces the first one.
      if (session.active) {
        table[known->second].active = true;
        table[known->second].pid = session.pid;
      }
      continue;
    }
    by_key.emplace(key, table.size());
    table.push_back({name->second, title, session.pid, session.active});
  }

  // names is ordered by pid, so when several processes share a well-known executable name the
  // lowest pid gets the row.
  for (const auto& [pid, exe] : names) {
    const std::string lower = ascii_lower(exe);
    if (is_own_program(lower) || is_helper(lower)) continue;
    if (by_key.count(lower) != 0) continue;
    if (!is_well_known(lower)) continue;
    by_key.emplace(lower, table.size());
    table.push_back({exe, app_title_from_exe(exe), pid, false});
  }

  // stable_sort keeps the insertion order among entries with equal activity and title.
  std::stable_sort(table.begin(), table.end(), audio_app_order);
  return table;
}

std::vector<AudioAppInfo> list_audio_apps() {
  return build_audio_app_list(list_processes(), list_audio_sessions());
}

JsonValue audio_endpoint_list_json(const std::vector<AudioEndpointInfo>& list) {
  JsonValue array = JsonValue::array();
  for (const AudioEndpointInfo& e : list) {
    JsonValue item = JsonValue::object();
    item.append_member("id", JsonValue(e.id));
    item.append_member("name", JsonValue(e.name));
    item.append_member("is_default", JsonValue(e.is_default));
    array.push_back(std::move(item));
  }
  return array;
}

JsonValue audio_app_list_json(const std::vector<AudioAppInfo>& list) {
  JsonValue array = JsonValue::array();
  for (const AudioAppInfo& a : list) {
    JsonValue item = JsonValue::object();
    item.append_member("pid", JsonValue::from_u64(a.pid));
    item.append_member("exe", JsonValue(a.exe));
    item.append_member("title", JsonValue(a.title));
    item.append_member("active", JsonValue(a.active));
    array.push_back(std::move(item));
  }
  return array;
}

std::optional<std::uint32_t> find_target_process(std::string_view target,
                                                 const std::vector<AudioAppInfo>& apps,
                                                 const std::vector<ProcessEntry>& processes) {
  // Example: "  Discord " becomes "discord", which matches "Discord.exe" in either list.
  const std::string needle = lower_text(trim_white_space(target));
  if (needle.empty()) return std::nullopt;
  for (const AudioAppInfo& app : apps) {
    if (contains(lower_text(app.exe), needle)) return app.pid;
  }
  for (const ProcessEntry& p : processes) {
    if (p.pid >= 5 && contains(lower_text(p.exe), needle)) return p.pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> resolve_target_process(std::string_view target) {
  // The needle is checked first so an empty target never takes the process and session snapshots;
  // one process snapshot then feeds both the app list and the fallback search.
  if (lower_text(trim_white_space(target)).empty()) return std::nullopt;
  const std::vector<ProcessEntry> processes = list_processes();
  return find_target_process(target, build_audio_app_list(processes, list_audio_sessions()), processes);
}

std::string waiting_for_app_text(std::string_view target) {
  return "Esperando que abra " + std::string(target);
}

}  // namespace kq
