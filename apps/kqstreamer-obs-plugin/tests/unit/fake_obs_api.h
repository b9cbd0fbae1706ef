// The in-process fake OBS behind the plug-in's ObsApi table (installed once per test program).
#pragma once

#include "fake_obs.h"
#include "obsapi/obs_api.h"

namespace kq::test {

// Every slot filled with the fake functions.
ObsApi fake_obs_table();

// Installs the fake table as the process's ObsApi (once) and returns the fake's state.
fakeobs::State& use_fake_obs();

}  // namespace kq::test
