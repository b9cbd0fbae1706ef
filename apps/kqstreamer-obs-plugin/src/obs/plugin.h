// The plug-in's start and stop inside OBS, behind the module exports.
#pragma once

#include <memory>

#include "obsapi/obs_api.h"

namespace kq {

struct HubState;

// Binds the OBS functions (once per process), starts the long-running threads (once per
// process) and registers the three source types. False when a required OBS function is
// missing or a thread cannot be started; OBS keeps running either way.
bool plugin_load(ObsResolver resolve);

// Sets the hub's shutdown flag and waits until every plug-in thread has ended, so that OBS may
// unload the module afterwards.
void plugin_unload();

// Starts the long-running threads on the hub's thread group, in order; stops at the first one
// that cannot be started.
Status start_plugin_threads(const std::shared_ptr<HubState>& state);

}  // namespace kq
