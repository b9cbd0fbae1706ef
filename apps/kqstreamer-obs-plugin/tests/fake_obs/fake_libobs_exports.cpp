// The fake functions under OBS's exported C names.
#include "fake_obs.h"

using namespace kq::obs;

// Same marker as the front-end exports: C linkage and default visibility, so each wrapper carries
// the exact OBS symbol name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Each wrapper passes its arguments unchanged to the fakeobs function of the same name and returns
// that function's result, so code calling the OBS names reaches the fake.
FAKE_EXPORT void obs_register_source_s(const SourceInfo* info, std::size_t size) { fakeobs::obs_register_source_s(info, size); }
FAKE_EXPORT void obs_source_output_video2(Source* source, const SourceFrame2* frame) { fakeobs::obs_source_output_video2(source, frame); }
FAKE_EXPORT void obs_source_output_audio(Source* source, const SourceAudio* audio) { fakeobs::obs_source_output_audio(source, audio); }
FAKE_EXPORT const char* obs_source_get_name(const Source* source) { return fakeobs::obs_source_get_name(source); }
#ifndef FAKE_OBS_WITHOUT_OBS_SOURCE_SET_NAME
// Left out when FAKE_OBS_WITHOUT_OBS_SOURCE_SET_NAME is defined, so a build can produce a library
// without this symbol.
FAKE_EXPORT void obs_source_set_name(Source* source, const char* name) { fakeobs::obs_source_set_name(source, name); }
#endif
// Properties, property lists and settings data: the pointers come from the fake and are only
// passed through here.
FAKE_EXPORT Properties* obs_properties_create() { return fakeobs::obs_properties_create(); }
FAKE_EXPORT Property* obs_properties_add_list(Properties* props, const char* name, const char* description, ComboType type, ComboFormat format) { return fakeobs::obs_properties_add_list(props, name, description, type, format); }
FAKE_EXPORT Property* obs_properties_add_text(Properties* props, const char* name, const char* description, TextType type) { return fakeobs::obs_properties_add_text(props, name, description, type); }
FAKE_EXPORT Property* obs_properties_add_bool(Properties* props, const char* name, const char* description) { return fakeobs::obs_properties_add_bool(props, name, description); }
FAKE_EXPORT Property* obs_properties_add_button(Properties* props, const char* name, const char* text, PropertyClicked callback) { return fakeobs::obs_properties_add_button(props, name, text, callback); }
FAKE_EXPORT std::size_t obs_property_list_add_string(Property* p, const char* name, const char* val) { return fakeobs::obs_property_list_add_string(p, name, val); }
FAKE_EXPORT std::size_t obs_property_list_add_int(Property* p, const char* name, long long val) { return fakeobs::obs_property_list_add_int(p, name, val); }
// Default setters and getters for settings, keyed by name, with the value types OBS uses: string,
// long long and bool.
FAKE_EXPORT void obs_data_set_default_string(Data* data, const char* name, const char* val) { fakeobs::obs_data_set_default_string(data, name, val); }
FAKE_EXPORT void obs_data_set_default_int(Data* data, const char* name, long long val) { fakeobs::obs_data_set_default_int(data, name, val); }
FAKE_EXPORT void obs_data_set_default_bool(Data* data, const char* name, bool val) { fakeobs::obs_data_set_default_bool(data, name, val); }
FAKE_EXPORT const char* obs_data_get_string(Data* data, const char* name) { return fakeobs::obs_data_get_string(data, name); }
FAKE_EXPORT long long obs_data_get_int(Data* data, const char* name) { return fakeobs::obs_data_get_int(data, name); }
FAKE_EXPORT bool obs_data_get_bool(Data* data, const char* name) { return fakeobs::obs_data_get_bool(data, name); }
// The array parameters decay to plain pointers, so their sizes of 16 and 3 are not checked; the
// fake writes the results through those pointers.
FAKE_EXPORT bool video_format_get_parameters_for_format(VideoColorspace color_space, VideoRangeType range, VideoFormat format, float matrix[16], float min_range[3], float max_range[3]) { return fakeobs::video_format_get_parameters_for_format(color_space, range, format, matrix, min_range, max_range); }
// Clock, frame rate and frame count queries, answered entirely by the fake.
FAKE_EXPORT std::uint64_t obs_get_video_frame_time() { return fakeobs::obs_get_video_frame_time(); }
FAKE_EXPORT std::uint64_t os_gettime_ns() { return fakeobs::os_gettime_ns(); }
FAKE_EXPORT double obs_get_active_fps() { return fakeobs::obs_get_active_fps(); }
FAKE_EXPORT std::uint64_t obs_get_average_frame_time_ns() { return fakeobs::obs_get_average_frame_time_ns(); }
FAKE_EXPORT std::uint32_t obs_get_lagged_frames() { return fakeobs::obs_get_lagged_frames(); }
FAKE_EXPORT std::uint32_t obs_get_total_frames() { return fakeobs::obs_get_total_frames(); }
// The enumeration callback and its param go to the fake unchanged; whether and how often the
// callback runs is up to the fake.
FAKE_EXPORT void obs_enum_outputs(EnumOutputsProc enum_proc, void* param) { fakeobs::obs_enum_outputs(enum_proc, param); }
FAKE_EXPORT bool obs_output_active(const Output* output) { return fakeobs::obs_output_active(output); }
FAKE_EXPORT std::uint32_t obs_output_get_flags(const Output* output) { return fakeobs::obs_output_get_flags(output); }
FAKE_EXPORT int obs_output_get_frames_dropped(const Output* output) { return fakeobs::obs_output_get_frames_dropped(output); }
FAKE_EXPORT int obs_output_get_total_frames(const Output* output) { return fakeobs::obs_output_get_total_frames(output); }
FAKE_EXPORT std::uint64_t obs_output_get_total_bytes(const Output* output) { return fakeobs::obs_output_get_total_bytes(output); }
// Takes a non-const Output, unlike the const queries above, matching the fake's signature.
FAKE_EXPORT float obs_output_get_congestion(Output* output) { return fakeobs::obs_output_get_congestion(output); }
FAKE_EXPORT void obs_source_set_async_unbuffered(Source* source, bool unbuffered) { fakeobs::obs_source_set_async_unbuffered(source, unbuffered); }
// The task, its param and the wait flag go to the fake, which decides when the task runs.
FAKE_EXPORT void obs_queue_task(TaskType type, Task task, void* param, bool wait) { fakeobs::obs_queue_task(type, task, param, wait); }
// Property lookup by name, list clearing and the modified callback, as used when a property list
// is rebuilt.
FAKE_EXPORT Property* obs_properties_get(Properties* props, const char* name) { return fakeobs::obs_properties_get(props, name); }
FAKE_EXPORT void obs_property_list_clear(Property* p) { fakeobs::obs_property_list_clear(p); }
FAKE_EXPORT void obs_property_set_modified_callback(Property* p, PropertyModified modified) { fakeobs::obs_property_set_modified_callback(p, modified); }

// Not an OBS name: an extra export returning the address of the object fakeobs::state() refers to,
// so code that loads this library can read or set the fake's state through a symbol.
FAKE_EXPORT fakeobs::State* fake_obs_state() { return &fakeobs::state(); }
