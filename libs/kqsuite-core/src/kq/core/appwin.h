// The application's browser window: the local web page shown in a browser window of its own.
// The application sets the title and the page address once at start-up; open_app_window then
// raises the window or starts a browser in app mode on that address (on Linux, Chromium when one
// is installed and a display is available; otherwise the address is printed on standard output
// for the user to open).
#pragma once

#include <optional>
#include <string>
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

// The browser arguments for app mode: --app=URL, the window size, the application's own
// profile folder and the switches that keep the window quiet. `edge` adds Edge's own switch.
std::vector<std::string> app_window_browser_args(const std::string& url,
                                                 const std::string& profile_dir, bool edge);

// The browser profile lives in the application's data folder (exe_data_dir, kq/core/paths.h).
// The profile folder name for a browser executable file name: "ventana" for msedge.exe,
// "ventana_" and the name without ".exe" for every other browser.
std::string app_window_profile_name(const std::string& browser_file_name);

}  // namespace kq
