/*
 * Keeps the app window's title and page address in two process-wide, mutex-guarded strings, and
 * holds the platform-independent browser helpers. `browser_candidates` lists install paths through
 * caller-supplied lookups, so the search runs without touching the system. `profile_dir` and
 * `app_window_profile_name` derive the per-browser profile folder names. `profile_argument`,
 * `proc_cmdline_profile`, `normalize_profile_path` and `lower_case_text` pull the
 * `--user-data-dir=` value out of a command line and make it comparable, and
 * `command_line_uses_profile` joins them to tell the application's own browser processes apart.
 */
#include "kq/core/appwin.h"

#include <mutex>

#include "kq/core/paths.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

// One text with its own lock. The setters and getters copy the string while holding the lock, so a
// reader never sees a half-written value.
struct WindowText {
  std::mutex lock;
  std::string value;
};

// A function-local static is built on first use, with initialisation guarded by the language, so
// the slots work even when called during static start-up.
WindowText& title_slot() {
  static WindowText slot;
  return slot;
}

WindowText& url_slot() {
  static WindowText slot;
  return slot;
}


}  // namespace

void set_app_window_title(const std::string& title) {
  std::lock_guard<std::mutex> guard(title_slot().lock);
  title_slot().value = title;
}

void set_app_window_url(const std::string& url) {
  std::lock_guard<std::mutex> guard(url_slot().lock);
  url_slot().value = url;
}

std::string app_window_title() {
  std::lock_guard<std::mutex> guard(title_slot().lock);
  return title_slot().value;
}

std::string app_window_url() {
  std::lock_guard<std::mutex> guard(url_slot().lock);
  return url_slot().value;
}

// A fixed set of switches follows --app= and the profile folder. `edge` only appends one extra
// feature switch at the end.
std::vector<std::string> app_window_browser_args(const std::string& url,
                                                 const std::string& profile_dir, bool edge) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--window-size=1480,940",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disk-cache-size=8388608",
  };
  if (edge) args.push_back("--disable-features=Translate,msEdgeSidebarV2");
  return args;
}

const BrowserPlace kWindowsBrowsers[5] = {
    {"msedge.exe", "Microsoft\\Edge\\Application"},
    {"chrome.exe", "Google\\Chrome\\Application"},
    {"brave.exe", "BraveSoftware\\Brave-Browser\\Application"},
    {"vivaldi.exe", "Vivaldi\\Application"},
    {"opera.exe", "Programs\\Opera"},
};

const char* const kLinuxBrowsers[4] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};

// For each browser in preference order, the machine App Paths value comes first, then the per-user
// one (skipped for `machine_only`), then the three folders. Missing callbacks or unset values add
// nothing, and duplicate paths are kept. For example, ProgramFiles set to C:\Program Files gives
// C:\Program Files\Google\Chrome\Application\chrome.exe.
std::vector<std::pair<std::string, std::string>> browser_candidates(const BrowserLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const BrowserPlace& place : kWindowsBrowsers) {
    for (bool per_user : {false, true}) {
      if (per_user && lookup.machine_only) continue;
      if (!lookup.app_path) continue;
      if (auto value = lookup.app_path(per_user, place.exe)) {
        std::string path = *value;
        while (!path.empty() && path.front() == '"') path.erase(path.begin());
        while (!path.empty() && path.back() == '"') path.pop_back();
        out.emplace_back(path, place.exe);
      }
    }
    // LOCALAPPDATA is a per-user folder, so an elevated search skips it.
    for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
      if (lookup.machine_only && std::string_view(variable) == "LOCALAPPDATA") continue;
      if (!lookup.env) continue;
      if (auto base = lookup.env(variable)) {
        out.emplace_back(*base + "\\" + place.folder + "\\" + place.exe, place.exe);
      }
    }
  }
  return out;
}

// Works on UTF-16 code units. ASCII and the listed capital ranges move by a fixed offset ('A' + 32
// = 'a'), and the Latin Extended-A pairs step by one according to parity. Anything else, including
// code points excluded inside a range, is left unchanged.
std::string lower_case_text(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  for (char16_t& c : wide) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c + 32);
    } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
               (c >= 0x410 && c <= 0x42F)) {
      c = static_cast<char16_t>(c + 32);
    } else if (c >= 0x400 && c <= 0x40F) {
      c = static_cast<char16_t>(c + 80);
    } else if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      if (c % 2 == 0) c = static_cast<char16_t>(c + 1);
    } else if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
      if (c % 2 == 1) c = static_cast<char16_t>(c + 1);
    } else if (c == 0x178) {
      c = 0xFF;
    }
  }
  return utf16_to_utf8_lossy(wide);
}

// Quotes are removed before trailing backslashes, so "C:/X\" becomes c:\x.
std::string normalize_profile_path(std::string_view text) {
  std::string value(text);
  while (!value.empty() && value.front() == '"') value.erase(value.begin());
  while (!value.empty() && value.back() == '"') value.pop_back();
  while (!value.empty() && value.back() == '\\') value.pop_back();
  for (char& c : value) {
    if (c == '/') c = '\\';
  }
  return lower_case_text(value);
}

// Only the first occurrence counts. An opening quote without a closing one takes the rest of the
// line. Given ... --user-data-dir=c:\p\ventana --no-first-run, the result is c:\p\ventana.
std::optional<std::string> profile_argument(std::string_view command_line) {
  static constexpr std::string_view kKey = "--user-data-dir=";
  const std::size_t at = command_line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = command_line.substr(at + kKey.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const std::size_t end = rest.find('"');
    return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
  }
  const std::size_t end = rest.find(" --");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

// Trailing zero bytes are dropped first. A text with no other zero byte is treated as rewritten
// into one space-separated line. A match must start the text or follow a separator, so a longer
// switch ending in the key is skipped. Given chromium\0--user-data-dir=/d/v\0--app=x, the result
// is /d/v.
std::optional<std::string> proc_cmdline_profile(std::string_view cmdline) {
  static constexpr std::string_view kKey = "--user-data-dir=";
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  const bool rewritten = cmdline.find('\0') == std::string_view::npos;
  for (std::size_t at = cmdline.find(kKey); at != std::string_view::npos; at = cmdline.find(kKey, at + 1)) {
    if (at != 0 && cmdline[at - 1] != '\0' && !(rewritten && cmdline[at - 1] == ' ')) continue;
    std::string_view value = cmdline.substr(at + kKey.size());
    value = value.substr(0, value.find('\0'));
    if (!rewritten) return std::string(value);
    value = value.substr(0, value.find(" --"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// The whole command line is lower-cased before the value is taken, and the caller must pass
// `wanted_normalized` already normalised. An empty wanted value never matches.
bool command_line_uses_profile(std::string_view command_line, std::string_view wanted_normalized) {
  if (wanted_normalized.empty()) return false;
  auto value = profile_argument(lower_case_text(command_line));
  return value && normalize_profile_path(*value) == wanted_normalized;
}

bool is_windows_browser_exe(std::string_view exe) {
  const std::string lowered = lower_case_text(exe);
  for (const BrowserPlace& place : kWindowsBrowsers) {
    if (lowered == place.exe) return true;
  }
  return false;
}

// Non-Edge browsers get "_" and their name without a lower-case ".exe" suffix, so ("ventana",
// "chrome.exe") gives exe_data_dir()/ventana_chrome and ("ventana", "chromium") gives
// ventana_chromium.
std::filesystem::path profile_dir(std::string_view base, std::string_view browser_exe) {
  std::string name(base);
  if (browser_exe != "msedge.exe") {
    std::string stem(browser_exe);
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0) stem.resize(stem.size() - 4);
    name += "_" + stem;
  }
  return exe_data_dir() / path_from_utf8(name);
}

// Nine names, the Windows browsers first, in the order of the two tables.
std::vector<std::string> app_window_profile_names() {
  std::vector<std::string> names;
  for (const BrowserPlace& place : kWindowsBrowsers) names.push_back(app_window_profile_name(place.exe));
  for (const char* browser : kLinuxBrowsers) names.push_back(app_window_profile_name(browser));
  return names;
}

// Follows the same naming as `profile_dir` with the base fixed to "ventana", so the two must
// change together.
std::string app_window_profile_name(const std::string& browser_file_name) {
  if (browser_file_name == "msedge.exe") return "ventana";
  std::string stem = browser_file_name;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0) stem.resize(stem.size() - 4);
  return "ventana_" + stem;
}

}  // namespace kq
