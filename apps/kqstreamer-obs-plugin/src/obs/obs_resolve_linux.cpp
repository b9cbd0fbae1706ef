/*
 * Looks up an OBS export with dlopen's RTLD_NOLOAD flag, so it searches only libraries already
 * mapped into the process: the core library first, then the front-end library.
 */
#include <dlfcn.h>

#include "obs/obs_resolve.h"

namespace kq {
namespace {

ObsRawFn find_in(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOLOAD | RTLD_NOW);
  if (handle == nullptr) return nullptr;
  void* found = dlsym(handle, name);
  dlclose(handle);  // drops only the reference RTLD_NOLOAD added
  return reinterpret_cast<ObsRawFn>(found);
}

}  // namespace

ObsRawFn resolve_obs_export(const char* name) {
  if (ObsRawFn found = find_in("libobs.so.0", name)) return found;
  return find_in("libobs-frontend-api.so.0", name);
}

}  // namespace kq
