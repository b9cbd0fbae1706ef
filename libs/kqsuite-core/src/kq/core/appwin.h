// The application's browser window: the local web page shown in a browser window of its own.
// The application sets the title and the page address once at start-up; open_app_window then
// raises the window or starts a browser in app mode on that address (on Linux, Chromium when one
// is installed and a display is available). Without a supported browser the page opens in the
// default browser (Linux: xdg-open, only with a display; the address is also printed on
// standard output for the user to open).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

void set_app_window_title(const std::string& title);
void set_app_window_url(const std::string& url);
std::string app_window_title();
std::string app_window_url();

// Raises the application's browser window, or starts the browser on the stored address.
void open_app_window();

// Asks the application's browser window to close; nothing when there is none.
void close_app_window();

// The window is recognised only through the processes that run with the application's own
// browser profile (their command lines are read one by one), never by its class and title
// alone: an ordinary browser window with the same title is never taken for it.
bool app_window_exists();              // visible, hidden or minimised
bool app_window_visible();             // exists, visible and not minimised
void hide_app_window();                // nothing when there is none

// A supported browser found on this computer.
struct BrowserInfo {
  std::filesystem::path path;
  std::string exe;  // "msedge.exe", "chrome.exe", ... (Windows); "chromium", ... (Linux)
};

// The first supported browser in order of preference. A program running with administrator
// rights only considers browsers installed for the whole machine (never a per-user install or
// registration, which the user could replace).
std::optional<BrowserInfo> find_browser();

// The profile folder for `base` ("ventana") and the browser's file name, in exe_data_dir().
std::filesystem::path profile_dir(std::string_view base, std::string_view browser_exe);

// The ids of the browser processes that run with the profile folder `profile`.
std::vector<std::uint32_t> browser_profile_pids(const std::filesystem::path& profile);

// ---- Pure helpers, the same on every platform ----

// The five Windows browser file names, in order of preference, and the folder below the
// program-files and local-application-data folders where each is installed.
struct BrowserPlace {
  const char* exe;
  const char* folder;
};
extern const BrowserPlace kWindowsBrowsers[5];

// The Linux browsers' program names, in order of preference (looked up on PATH).
extern const char* const kLinuxBrowsers[4];

// What the browser search asks of the system.
struct BrowserLookup {
  // The App Paths default value for the file name (machine-wide or per user), when set.
  std::function<std::optional<std::string>(bool per_user, std::string_view exe)> app_path;
  // An environment variable, when set.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Only places that need administrator rights to change (for an elevated program).
  bool machine_only = false;
};

// The candidate paths in the order they are tried, each with the browser's file name: per
// browser, the App Paths values (machine, then user; surrounding double quotes removed), then
// ProgramFiles(x86), ProgramFiles and LOCALAPPDATA joined with the browser's folder.
std::vector<std::pair<std::string, std::string>> browser_candidates(const BrowserLookup& lookup);

// A Windows folder text made comparable: double quotes removed at both ends, then trailing
// backslashes, then "/" turned into "\", then lower-cased.
std::string normalize_profile_path(std::string_view text);

// The value of the first "--user-data-dir=" in a (lower-cased) Windows command line: up to the
// next double quote when it starts with one, else up to " --" with white space trimmed.
std::optional<std::string> profile_argument(std::string_view command_line);

// The value of the first "--user-data-dir=" argument of a Linux /proc/PID/cmdline. The arguments
// are separated by zero bytes, but Chromium rewrites its processes' command lines into one text
// with spaces between the arguments: there the value ends at the next " --" (white space
// trimmed), as in a Windows command line.
std::optional<std::string> proc_cmdline_profile(std::string_view cmdline);

// True when the command line runs the browser with exactly the profile `wanted_normalized`.
bool command_line_uses_profile(std::string_view command_line, std::string_view wanted_normalized);

// True for one of the five Windows browser file names (ASCII case ignored).
bool is_windows_browser_exe(std::string_view exe);

// Lower-cases a UTF-8 text (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals).
std::string lower_case_text(std::string_view text);

// The browser arguments for app mode: --app=URL, the window size, the application's own
// profile folder and the switches that keep the window quiet. `edge` adds Edge's own switch.
std::vector<std::string> app_window_browser_args(const std::string& url,
                                                 const std::string& profile_dir, bool edge);

// The browser profile lives in the application's data folder (exe_data_dir, kq/core/paths.h).
// The profile folder name for a browser executable file name: "ventana" for msedge.exe,
// "ventana_" and the name without ".exe" for every other browser.
std::string app_window_profile_name(const std::string& browser_file_name);

// Every profile folder name the app window can use, for the browsers of both systems.
std::vector<std::string> app_window_profile_names();

}  // namespace kq
