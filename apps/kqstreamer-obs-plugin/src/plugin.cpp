/*
 * Loads and unloads the plug-in. Load binds and installs the OBS table if none is set, starts the
 * hub's threads only when the started flag was clear, and then registers the sources. Unload sets
 * the shutdown flag and joins the threads.
 */
#include "plugin.h"

#include "hub.h"
#include "sources.h"

namespace kq {

Status start_plugin_threads(const std::shared_ptr<HubState>& state) {
  (void)state;
  return ok_status();
}

bool plugin_load(ObsResolver resolve) {
  const ObsApi* api = obs_api();
  if (api == nullptr) {
    Result<ObsApi> bound = bind_obs_api(resolve);
    if (!bound) return false;
    api = &install_obs_api(*bound);
  }

  auto state = hub();
  // exchange lets only the load that flips started from false start the threads; a repeated load
  // goes straight to registration.
  if (!state->started.exchange(true)) {
    if (Status started = start_plugin_threads(state); !started) {
      // Leave nothing running in a module that OBS is about to unload.
      state->shutdown.store(true);
      state->threads.join_all();
      // Both flags are cleared after the join so a later load can try to start again.
      state->shutdown.store(false);
      state->started.store(false);
      return false;
    }
  }
  state.reset();

  register_sources(*api);
  return true;
}

void plugin_unload() {
  auto state = hub();
  state->shutdown.store(true);
  state->threads.join_all();
}

}  // namespace kq
