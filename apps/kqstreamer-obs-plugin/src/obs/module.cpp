// The exports OBS looks for in a plug-in module.
#include <cstdint>

#include "obsapi/obs_abi.h"
#include "obs/obs_resolve.h"
#include "obs/plugin.h"

#if defined(_WIN32)
// Each entry point is exported unmangled under the name OBS looks up: dllexport on Windows,
// default visibility elsewhere.
#define KQ_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define KQ_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The plug-in receives kq::resolve_obs_export as its resolver and its result becomes the load
// result.
KQ_MODULE_EXPORT bool obs_module_load(void) { return kq::plugin_load(kq::resolve_obs_export); }

KQ_MODULE_EXPORT void obs_module_unload(void) { kq::plugin_unload(); }

KQ_MODULE_EXPORT const char* obs_module_name(void) { return "KQ Streamer"; }

KQ_MODULE_EXPORT const char* obs_module_description(void) {
  return "Recibe video HDR/SDR y canales independientes de audio por red local desde KQ Streamer.";
}

KQ_MODULE_EXPORT const char* obs_module_author(void) { return "Varnel - Powered by Norvale"; }

// Reports kq::obs::kModuleApiVersion as the module's API version.
KQ_MODULE_EXPORT std::uint32_t obs_module_ver(void) { return kq::obs::kModuleApiVersion; }

// The module pointer OBS passes is not kept.
KQ_MODULE_EXPORT void obs_module_set_pointer(void* module) { (void)module; }
