#include "kq/core/appwin.h"

#include <mutex>

namespace kq {

namespace {

struct WindowText {
  std::mutex lock;
  std::string value;
};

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

std::string app_window_profile_name(const std::string& browser_file_name) {
  if (browser_file_name == "msedge.exe") return "ventana";
  std::string stem = browser_file_name;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0) stem.resize(stem.size() - 4);
  return "ventana_" + stem;
}

}  // namespace kq
