/*
 * Builds an API table pointing every slot at the same-named fake, then installs it and returns the
 * fake state.
 */
#include "fake_obs_api.h"

namespace kq::test {

ObsApi fake_obs_table() {
  ObsApi api;
#define KQ_FAKE_SLOT(name, required) api.name = fakeobs::name;
  KQ_OBS_API_SLOTS(KQ_FAKE_SLOT)
#undef KQ_FAKE_SLOT
  return api;
}

fakeobs::State& use_fake_obs() {
  install_obs_api(fake_obs_table());
  return fakeobs::state();
}

}  // namespace kq::test
