/*
 * Looks up an OBS export through GetModuleHandleA, which finds only modules already loaded and
 * takes no reference, so nothing has to be freed afterwards.
 */
#include <windows.h>

#include "obs/obs_resolve.h"

namespace kq {
namespace {

ObsRawFn find_in(const char* library, const char* name) {
  HMODULE module = GetModuleHandleA(library);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<ObsRawFn>(GetProcAddress(module, name));
}

}  // namespace

ObsRawFn resolve_obs_export(const char* name) {
  if (ObsRawFn found = find_in("obs.dll", name)) return found;
  return find_in("obs-frontend-api.dll", name);
}

}  // namespace kq
