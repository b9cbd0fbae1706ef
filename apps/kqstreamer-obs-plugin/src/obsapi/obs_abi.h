// The part of OBS Studio's binary interface that the plug-in uses, declared here so that the
// plug-in builds without OBS's headers and binds to any OBS that exports these names. Layouts
// follow libobs on 64-bit Windows and Linux; tests/obs_abi_offsets_test.cpp compares every
// offset and size with the real headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::obs {

// Opaque OBS handles.
struct Source;      // obs_source_t
struct Data;        // obs_data_t
struct Properties;  // obs_properties_t
struct Property;    // obs_property_t
struct Output;      // obs_output_t
struct Effect;      // gs_effect_t

inline constexpr std::size_t kMaxAvPlanes = 8;

enum SourceType : int { SOURCE_TYPE_INPUT = 0, SOURCE_TYPE_FILTER = 1, SOURCE_TYPE_TRANSITION = 2 };

// obs_source_info::output_flags
inline constexpr std::uint32_t SOURCE_VIDEO = 1u << 0;
inline constexpr std::uint32_t SOURCE_AUDIO = 1u << 1;
inline constexpr std::uint32_t SOURCE_ASYNC = 1u << 2;

// obs_output_get_flags
inline constexpr std::uint32_t OUTPUT_VIDEO = 1u << 0;
inline constexpr std::uint32_t OUTPUT_SERVICE = 1u << 3;

enum IconType : int {
  ICON_TYPE_UNKNOWN = 0,
  ICON_TYPE_IMAGE = 1,
  ICON_TYPE_COLOR = 2,
  ICON_TYPE_WINDOW_CAPTURE = 7,
};

enum ComboType : int { COMBO_TYPE_INVALID = 0, COMBO_TYPE_EDITABLE = 1, COMBO_TYPE_LIST = 2 };
enum ComboFormat : int {
  COMBO_FORMAT_INVALID = 0,
  COMBO_FORMAT_INT = 1,
  COMBO_FORMAT_FLOAT = 2,
  COMBO_FORMAT_STRING = 3,
};
enum TextType : int { TEXT_DEFAULT = 0, TEXT_PASSWORD = 1, TEXT_MULTILINE = 2 };

enum VideoFormat : int {
  VIDEO_FORMAT_NONE = 0,
  VIDEO_FORMAT_NV12 = 2,
  VIDEO_FORMAT_BGRA = 7,
  VIDEO_FORMAT_P010 = 18,
};
enum VideoRangeType : int { VIDEO_RANGE_DEFAULT = 0, VIDEO_RANGE_PARTIAL = 1, VIDEO_RANGE_FULL = 2 };
enum VideoColorspace : int {
  VIDEO_CS_DEFAULT = 0,
  VIDEO_CS_601 = 1,
  VIDEO_CS_709 = 2,
  VIDEO_CS_SRGB = 3,
  VIDEO_CS_2100_PQ = 4,
  VIDEO_CS_2100_HLG = 5,
};
enum VideoTrc : std::uint8_t { VIDEO_TRC_DEFAULT = 0, VIDEO_TRC_SRGB = 1, VIDEO_TRC_PQ = 2, VIDEO_TRC_HLG = 3 };

enum ColorSpace : int {  // gs_color_space
  CS_SRGB = 0,
  CS_SRGB_16F = 1,
  CS_709_EXTENDED = 2,
  CS_709_SCRGB = 3,
};

enum SpeakerLayout : int { SPEAKERS_UNKNOWN = 0, SPEAKERS_MONO = 1, SPEAKERS_STEREO = 2 };
enum AudioFormat : int { AUDIO_FORMAT_UNKNOWN = 0, AUDIO_FORMAT_U8BIT = 1, AUDIO_FORMAT_16BIT = 2 };

enum TaskType : int { TASK_UI = 0, TASK_GRAPHICS = 1, TASK_AUDIO = 2, TASK_DESTROY = 3 };

using PropertyClicked = bool (*)(Properties* props, Property* property, void* data);
// Called when the user changes a property (and once for each when the page opens); true makes
// OBS lay the page out again.
using PropertyModified = bool (*)(Properties* props, Property* property, Data* settings);
using Task = void (*)(void* param);
using EnumOutputsProc = bool (*)(void* param, Output* output);

// struct obs_source_info, up to and including video_get_color_space. OBS accepts a shorter
// record than its own and fills the rest with zeros, so registering with sizeof(SourceInfo)
// works with OBS 29 and every later version.
struct SourceInfo {
  const char* id;
  SourceType type;
  std::uint32_t output_flags;
  const char* (*get_name)(void* type_data);
  void* (*create)(Data* settings, Source* source);
  void (*destroy)(void* data);
  std::uint32_t (*get_width)(void* data);
  std::uint32_t (*get_height)(void* data);
  void (*get_defaults)(Data* settings);
  Properties* (*get_properties)(void* data);
  void (*update)(void* data, Data* settings);
  void (*activate)(void* data);
  void (*deactivate)(void* data);
  void (*show)(void* data);
  void (*hide)(void* data);
  void (*video_tick)(void* data, float seconds);
  void (*video_render)(void* data, Effect* effect);
  void* filter_video;
  void* filter_audio;
  void* enum_active_sources;
  void (*save)(void* data, Data* settings);
  void (*load)(void* data, Data* settings);
  void* mouse_click;
  void* mouse_move;
  void* mouse_wheel;
  void* focus;
  void* key_click;
  void* filter_remove;
  void* type_data;
  void* free_type_data;
  void* audio_render;
  void* enum_all_sources;
  void* transition_start;
  void* transition_stop;
  void* get_defaults2;
  void* get_properties2;
  void* audio_mix;
  IconType icon_type;
  void* media_play_pause;
  void* media_restart;
  void* media_stop;
  void* media_next;
  void* media_previous;
  void* media_get_duration;
  void* media_get_time;
  void* media_set_time;
  void* media_get_state;
  std::uint32_t version;
  const char* unversioned_id;
  void* missing_files;
  ColorSpace (*video_get_color_space)(void* data, std::size_t count, const ColorSpace* preferred);
};

// struct obs_source_frame2: one asynchronous video frame for obs_source_output_video2.
struct SourceFrame2 {
  std::uint8_t* data[kMaxAvPlanes];
  std::uint32_t linesize[kMaxAvPlanes];
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t timestamp;
  VideoFormat format;
  VideoRangeType range;
  float color_matrix[16];
  float color_range_min[3];
  float color_range_max[3];
  bool flip;
  std::uint8_t flags;
  std::uint8_t trc;  // VideoTrc
};

// struct obs_source_audio: one block of audio for obs_source_output_audio.
struct SourceAudio {
  const std::uint8_t* data[kMaxAvPlanes];
  std::uint32_t frames;
  SpeakerLayout speakers;
  AudioFormat format;
  std::uint32_t samples_per_sec;
  std::uint64_t timestamp;
};

// The function signatures, by OBS's export names.
namespace fn {
using obs_register_source_s = void (*)(const SourceInfo* info, std::size_t size);
using obs_source_output_video2 = void (*)(Source* source, const SourceFrame2* frame);
using obs_source_output_audio = void (*)(Source* source, const SourceAudio* audio);
using obs_source_get_name = const char* (*)(const Source* source);
using obs_source_set_name = void (*)(Source* source, const char* name);
using obs_properties_create = Properties* (*)();
using obs_properties_add_list = Property* (*)(Properties* props, const char* name,
                                              const char* description, ComboType type,
                                              ComboFormat format);
using obs_properties_add_text = Property* (*)(Properties* props, const char* name,
                                              const char* description, TextType type);
using obs_properties_add_bool = Property* (*)(Properties* props, const char* name,
                                              const char* description);
using obs_properties_add_button = Property* (*)(Properties* props, const char* name,
                                                const char* text, PropertyClicked callback);
using obs_property_list_add_string = std::size_t (*)(Property* p, const char* name,
                                                     const char* val);
using obs_property_list_add_int = std::size_t (*)(Property* p, const char* name, long long val);
using obs_data_set_default_string = void (*)(Data* data, const char* name, const char* val);
using obs_data_set_default_int = void (*)(Data* data, const char* name, long long val);
using obs_data_set_default_bool = void (*)(Data* data, const char* name, bool val);
using obs_data_get_string = const char* (*)(Data* data, const char* name);
using obs_data_get_int = long long (*)(Data* data, const char* name);
using obs_data_get_bool = bool (*)(Data* data, const char* name);
using video_format_get_parameters_for_format = bool (*)(VideoColorspace color_space,
                                                        VideoRangeType range,
                                                        VideoFormat format, float matrix[16],
                                                        float min_range[3], float max_range[3]);
using obs_get_video_frame_time = std::uint64_t (*)();
// OBS's clock (nanoseconds), the one its own sources stamp their audio with.
using os_gettime_ns = std::uint64_t (*)();
using obs_get_active_fps = double (*)();
using obs_get_average_frame_time_ns = std::uint64_t (*)();
using obs_get_lagged_frames = std::uint32_t (*)();
using obs_get_total_frames = std::uint32_t (*)();
using obs_enum_outputs = void (*)(EnumOutputsProc enum_proc, void* param);
using obs_output_active = bool (*)(const Output* output);
using obs_output_get_flags = std::uint32_t (*)(const Output* output);
using obs_output_get_frames_dropped = int (*)(const Output* output);
using obs_output_get_total_frames = int (*)(const Output* output);
using obs_output_get_total_bytes = std::uint64_t (*)(const Output* output);
using obs_output_get_congestion = float (*)(Output* output);
using obs_source_set_async_unbuffered = void (*)(Source* source, bool unbuffered);
using obs_queue_task = void (*)(TaskType type, Task task, void* param, bool wait);
using obs_properties_get = Property* (*)(Properties* props, const char* name);
using obs_property_list_clear = void (*)(Property* p);
using obs_property_set_modified_callback = void (*)(Property* p, PropertyModified modified);
using obs_frontend_streaming_start = void (*)();
using obs_frontend_streaming_stop = void (*)();
using obs_frontend_recording_start = void (*)();
using obs_frontend_recording_stop = void (*)();
}  // namespace fn

// OBS module API version reported by obs_module_ver: 33.0.0 (major in the top byte, minor in
// the next, patch in the low 16 bits).
inline constexpr std::uint32_t kModuleApiVersion = (33u << 24) | (0u << 16) | 0u;

}  // namespace kq::obs
