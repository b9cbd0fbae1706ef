// A stand-in for OBS Studio: the OBS functions the plug-in calls, working on small in-memory
// objects and recording every call. Used in-process by the unit tests (through an ObsApi table)
// and as the fake libobs.so.0 / libobs-frontend-api.so.0 the host driver loads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "obsapi/obs_abi.h"

namespace kq::obs {

// Fake object layouts behind OBS's opaque handles.
struct Source {
  std::string name;
  std::vector<SourceFrame2> frames;  // frames given to obs_source_output_video2 (null: all zero)
  // True where the call passed a null frame; entry i here and in frames, plane0 and plane1 all
  // come from the same call.
  std::vector<bool> null_frames;
  std::vector<SourceAudio> audio;
  // Bytes of planes 0 and 1 of every video frame, copied while the call lasts (rows of the
  // frame's line sizes; plane 1 with (height + 1) / 2 rows for NV12 and P010).
  std::vector<std::vector<std::uint8_t>> plane0;
  std::vector<std::vector<std::uint8_t>> plane1;
  bool unbuffered = false;  // set through obs_source_set_async_unbuffered
};

// Settings of one source: values holds what a test or user set, defaults what get_defaults filled
// in; the obs_data_get_* functions look in values first and fall back to defaults.
struct Data {
  using Value = std::variant<std::string, long long, bool>;
  std::map<std::string, Value> values;
  std::map<std::string, Value> defaults;
};

struct ListItem {
  std::string name;
  // A string for items added by obs_property_list_add_string, an integer for those added by
  // obs_property_list_add_int.
  std::variant<std::string, long long> value;
};

// One entry of a property page. Which fields carry meaning depends on kind: combo_type,
// combo_format and items for lists, text_type for text, clicked for buttons.
struct Property {
  std::string kind;  // "list", "text", "bool", "button"
  std::string name;
  std::string description;
  int combo_type = 0;
  int combo_format = 0;
  int text_type = 0;
  PropertyClicked clicked = nullptr;
  PropertyModified modified = nullptr;
  std::vector<ListItem> items;
};

struct Properties {
  // Entries are owned through unique_ptr, so a Property* handed out stays valid as more are added.
  // find walks the list in order and returns the first entry with that name, or nullptr.
  std::vector<std::unique_ptr<Property>> list;
  const Property* find(const std::string& name) const {
    for (const auto& p : list) {
      if (p->name == name) return p.get();
    }
    return nullptr;
  }
};

// Values the obs_output_* getters return unchanged; a test fills them in and lists the Output in
// State::outputs.
struct Output {
  bool active = false;
  std::uint32_t flags = 0;
  int frames_dropped = 0;
  int total_frames = 0;
  std::uint64_t total_bytes = 0;
  float congestion = 0.0f;
};

}  // namespace kq::obs

namespace fakeobs {

using namespace kq::obs;

// One obs_register_source_s call: info holds up to sizeof(SourceInfo) bytes of what the caller
// passed and zeros beyond that, and size is the byte count the caller gave.
struct Registered {
  SourceInfo info{};
  std::size_t size = 0;
};

// One obs_queue_task call, kept exactly as given; the task is never run.
struct QueuedTask {
  TaskType type;
  Task task;
  void* param;
  bool wait;
};

// The single process-wide record returned by state(); the host driver reads it through a pointer
// it gets from the library's fake_obs_state symbol.
struct State {
  std::mutex mutex;  // guards everything below
  std::vector<std::string> calls;
  std::vector<Registered> registered;
  std::vector<QueuedTask> tasks;
  // Both clocks start at 1,000,000,000 ns and stay there unless a test changes them; the rate and
  // frame counters start at zero.
  std::uint64_t video_frame_time = 1'000'000'000;
  std::uint64_t clock_ns = 1'000'000'000;  // what os_gettime_ns answers
  double active_fps = 0.0;
  std::uint64_t average_frame_time_ns = 0;
  std::uint32_t lagged_frames = 0;
  std::uint32_t total_frames = 0;
  // Pointers only, not owned: each Output must outlive every enumeration, which is why the
  // statistics scenario keeps its Output static.
  std::vector<Output*> outputs;

  // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
  // recording calls.
  std::vector<std::string> calls_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Number of recorded calls with exactly this name, e.g. 3 for "obs_queue_task" after three such
  // calls.
  std::size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
};

State& state();

// The fake functions, with OBS's signatures.
void obs_register_source_s(const SourceInfo* info, std::size_t size);
void obs_source_output_video2(Source* source, const SourceFrame2* frame);
void obs_source_output_audio(Source* source, const SourceAudio* audio);
const char* obs_source_get_name(const Source* source);
void obs_source_set_name(Source* source, const char* name);
Properties* obs_properties_create();
Property* obs_properties_add_list(Properties* props, const char* name, const char* description,
                                  ComboType type, ComboFormat format);
Property* obs_properties_add_text(Properties* props, const char* name, const char* description,
                                  TextType type);
Property* obs_properties_add_bool(Properties* props, const char* name, const char* description);
Property* obs_properties_add_button(Properties* props, const char* name, const char* text,
                                    PropertyClicked callback);
std::size_t obs_property_list_add_string(Property* p, const char* name, const char* val);
std::size_t obs_property_list_add_int(Property* p, const char* name, long long val);
void obs_data_set_default_string(Data* data, const char* name, const char* val);
void obs_data_set_default_int(Data* data, const char* name, long long val);
void obs_data_set_default_bool(Data* data, const char* name, bool val);
const char* obs_data_get_string(Data* data, const char* name);
long long obs_data_get_int(Data* data, const char* name);
bool obs_data_get_bool(Data* data, const char* name);
bool video_format_get_parameters_for_format(VideoColorspace color_space, VideoRangeType range,
                                            VideoFormat format, float matrix[16],
                                            float min_range[3], float max_range[3]);
std::uint64_t obs_get_video_frame_time();
std::uint64_t os_gettime_ns();
double obs_get_active_fps();
std::uint64_t obs_get_average_frame_time_ns();
std::uint32_t obs_get_lagged_frames();
std::uint32_t obs_get_total_frames();
void obs_enum_outputs(EnumOutputsProc enum_proc, void* param);
bool obs_output_active(const Output* output);
std::uint32_t obs_output_get_flags(const Output* output);
int obs_output_get_frames_dropped(const Output* output);
int obs_output_get_total_frames(const Output* output);
std::uint64_t obs_output_get_total_bytes(const Output* output);
float obs_output_get_congestion(Output* output);
void obs_source_set_async_unbuffered(Source* source, bool unbuffered);
void obs_queue_task(TaskType type, Task task, void* param, bool wait);
Property* obs_properties_get(Properties* props, const char* name);
void obs_property_list_clear(Property* p);
void obs_property_set_modified_callback(Property* p, PropertyModified modified);
void obs_frontend_streaming_start();
void obs_frontend_streaming_stop();
void obs_frontend_recording_start();
void obs_frontend_recording_stop();

}  // namespace fakeobs
