// ObsApi: the process-wide table of OBS functions, looked up by name once and never changed.
// Every call into OBS goes through it; while it is not set, callers do nothing.
#pragma once

#include <cstddef>

#include "kq/result.h"
#include "obsapi/obs_abi.h"

namespace kq {

// The 41 slots in lookup order: name, and whether the plug-in cannot work without it.
#define KQ_OBS_API_SLOTS(X)                           \
  X(obs_register_source_s, true)                      \
  X(obs_source_output_video2, true)                   \
  X(obs_source_output_audio, true)                    \
  X(obs_source_get_name, true)                        \
  X(obs_source_set_name, true)                        \
  X(obs_properties_create, true)                      \
  X(obs_properties_add_list, true)                    \
  X(obs_properties_add_text, true)                    \
  X(obs_properties_add_bool, true)                    \
  X(obs_properties_add_button, true)                  \
  X(obs_property_list_add_string, true)               \
  X(obs_property_list_add_int, true)                  \
  X(obs_data_set_default_string, true)                \
  X(obs_data_set_default_int, true)                   \
  X(obs_data_set_default_bool, true)                  \
  X(obs_data_get_string, true)                        \
  X(obs_data_get_int, true)                           \
  X(obs_data_get_bool, true)                          \
  X(video_format_get_parameters_for_format, true)     \
  X(obs_get_video_frame_time, true)                   \
  X(os_gettime_ns, false)                             \
  X(obs_get_active_fps, false)                        \
  X(obs_get_average_frame_time_ns, false)             \
  X(obs_get_lagged_frames, false)                     \
  X(obs_get_total_frames, false)                      \
  X(obs_enum_outputs, false)                          \
  X(obs_output_active, false)                         \
  X(obs_output_get_flags, false)                      \
  X(obs_output_get_frames_dropped, false)             \
  X(obs_output_get_total_frames, false)               \
  X(obs_output_get_total_bytes, false)                \
  X(obs_output_get_congestion, false)                 \
  X(obs_source_set_async_unbuffered, false)           \
  X(obs_queue_task, false)                            \
  X(obs_properties_get, false)                        \
  X(obs_property_list_clear, false)                   \
  X(obs_property_set_modified_callback, false)        \
  X(obs_frontend_streaming_start, false)              \
  X(obs_frontend_streaming_stop, false)               \
  X(obs_frontend_recording_start, false)              \
  X(obs_frontend_recording_stop, false)

struct ObsApi {
#define KQ_OBS_API_FIELD(name, required) obs::fn::name name = nullptr;
  KQ_OBS_API_SLOTS(KQ_OBS_API_FIELD)
#undef KQ_OBS_API_FIELD
};

inline constexpr std::size_t kObsApiSlotCount = 41;
inline constexpr std::size_t kObsApiRequiredCount = 20;

// A looked-up function address in a form every function pointer converts to and from.
using ObsRawFn = void (*)();
using ObsResolver = ObsRawFn (*)(const char* name);

// Looks up the slots in order; the first required name not found ends the lookup with an
// error naming it. Optional names not found stay null.
Result<ObsApi> bind_obs_api(ObsResolver resolve);

// The installed table, or null while none is set. Safe from any thread.
const ObsApi* obs_api();

// Installs the table once; later calls change nothing. Returns the table that is set.
const ObsApi& install_obs_api(const ObsApi& api);

}  // namespace kq
