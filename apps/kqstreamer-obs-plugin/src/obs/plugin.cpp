#include "obs/plugin.h"

#include "receive/control_client.h"
#include "receive/discovery.h"
#include "hub/hub.h"
#include "receive/media_receiver.h"
#include "obs/obs_stats.h"
#include "obs/sources.h"

namespace kq {

Status start_plugin_threads(const std::shared_ptr<HubState>& state) {
  // The long-running threads in start order (discovery, media reception, control, statistics);
  // each holds its own reference to the hub.
  using Body = void (*)(std::shared_ptr<HubState>);
  const Body bodies[] = {discovery_thread, media_thread, control_thread, obs_stats_thread};
  for (Body body : bodies) {
    if (Status started = state->threads.start([body, state] { body(state); }); !started) return started;
  }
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
  if (!state->started.exchange(true)) {
    if (Status started = start_plugin_threads(state); !started) {
      // Leave nothing running in a module that OBS is about to unload.
      state->shutdown.store(true);
      state->threads.join_all();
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
