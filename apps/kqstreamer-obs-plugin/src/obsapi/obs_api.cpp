/*
 * Builds the table of OBS function pointers from a name resolver and publishes a single copy of it
 * for the whole process. bind_obs_api fills each slot through the resolver and stops at the first
 * required name it cannot find. install_obs_api copies the table to the heap under a mutex and
 * stores the pointer with release order. obs_api loads it with acquire order, so a reader that
 * sees the pointer also sees a filled table.
 */
#include "obsapi/obs_api.h"

#include <atomic>
#include <mutex>

namespace kq {

Result<ObsApi> bind_obs_api(ObsResolver resolve) {
  ObsApi api;
#define KQ_OBS_API_BIND(name, required)                                  \
  {                                                                      \
    ObsRawFn found = resolve(#name);                                     \
    if (found == nullptr && (required)) {                                \
      return make_error("OBS function not found", #name);                \
    }                                                                    \
    api.name = reinterpret_cast<obs::fn::name>(found);                   \
  }
  // The macro expands once per slot, so its early return ends the whole function at the first
  // required name the resolver returns null for.
  KQ_OBS_API_SLOTS(KQ_OBS_API_BIND)
#undef KQ_OBS_API_BIND
  return api;
}

namespace {
std::atomic<const ObsApi*> g_api{nullptr};
std::mutex g_install_mutex;
}  // namespace

const ObsApi* obs_api() { return g_api.load(std::memory_order_acquire); }

const ObsApi& install_obs_api(const ObsApi& api) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  const ObsApi* current = g_api.load(std::memory_order_acquire);
  if (current == nullptr) {
    // Lives as long as the process: threads may read it while the module is being unloaded.
    current = new ObsApi(api);
    g_api.store(current, std::memory_order_release);
  }
  return *current;
}

}  // namespace kq
