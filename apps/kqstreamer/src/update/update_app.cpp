/*
 * Keeps one process-wide UpdateState behind a mutex. install_update_state builds it on the first
 * call from program_update_config and a set of hooks, and update_state returns that same pointer
 * afterwards. update_blockers is handed over as a hook, so the state can ask at install time what
 * stands in the way.
 */
#include "update/update_app.h"

#include <mutex>

#include "config/data_folder.h"
#include "kq/core/paths.h"
#include "net/obs_link.h"
#include "net/shared_state.h"
#include "update/update_settings.h"

namespace kq {

namespace {

std::mutex g_slot_lock;
std::shared_ptr<UpdateState> g_state;

}  // namespace

UpdateConfig program_update_config(std::string_view public_key_text) {
  UpdateConfig config;
  config.data_dir = data_folder();
  config.program_dir = exe_dir();
  // When the running program's path cannot be found, the program file name inside the program
  // folder is used instead.
  config.program_file = exe_path().value_or(config.program_dir / std::string(kAppDescriptor.program_file));
  config.current_version = KQ_VERSION_TEXT;
  config.public_key_text = std::string(public_key_text);
  config.manifest_url = built_in_manifest_url();
  config.page_url = built_in_product_page_url();
  return config;
}

std::vector<std::string> update_blockers() {
  const bool streaming = shared_state()->streaming.load();
  const bool plugin = obs_install_status().plugin_installed;
  // OBS is queried only when the plug-in is installed, because a running OBS blocks only in that
  // case.
  return update_blockers_from(streaming, plugin, plugin && obs_running());
}

std::shared_ptr<UpdateState> install_update_state(std::function<void()> quit, std::string_view public_key_text) {
  std::lock_guard<std::mutex> guard(g_slot_lock);
  // Later calls ignore their quit and key arguments and return the state built first.
  if (g_state) return g_state;
  UpdateHooks hooks;
  hooks.quit = std::move(quit);
  hooks.blockers = update_blockers;
  g_state = init_update_state(program_update_config(public_key_text), std::move(hooks));
  return g_state;
}

std::shared_ptr<UpdateState> update_state() {
  std::lock_guard<std::mutex> guard(g_slot_lock);
  return g_state;
}

}  // namespace kq
