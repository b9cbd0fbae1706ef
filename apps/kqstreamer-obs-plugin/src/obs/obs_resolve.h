// Finds an OBS function by name in the OBS libraries already loaded in this process (the core
// library first, then the front-end library). Never loads a library.
#pragma once

#include "obsapi/obs_api.h"

namespace kq {

ObsRawFn resolve_obs_export(const char* name);

}  // namespace kq
