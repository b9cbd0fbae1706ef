/*
 * Implements the OBS calls the plug-in makes, over the in-memory objects of fake_obs.h and one
 * process-wide State. Every function first logs its own name through record. It then either keeps
 * what the caller passed (type registrations, video frames with copies of their plane bytes,
 * audio, queued tasks, property pages, setting defaults) or answers from State fields a test
 * stored beforehand (clocks, frame counters, outputs). Most writes hold State's mutex, so a test
 * that takes the same mutex while reading a Source or State sees whole entries even while plug-in
 * threads keep calling in. Settings are read from a Data's values first and from its defaults
 * second.
 */
#include "fake_obs.h"

#include <cstring>

namespace fakeobs {
namespace {

// Appends one entry per fake call under the mutex, in call order across all threads; State::count
// and State::calls_copy read this list.
void record(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.emplace_back(name);
}

// An explicit entry in values wins over one in defaults. A null Data or name, or a key in neither
// map, gives nullptr, which each getter turns into its empty answer. The pointer is into the map
// and stays valid while that entry is neither erased nor reassigned.
const Data::Value* lookup(Data* data, const char* name) {
  if (data == nullptr || name == nullptr) return nullptr;
  if (auto it = data->values.find(name); it != data->values.end()) return &it->second;
  if (auto it = data->defaults.find(name); it != data->defaults.end()) return &it->second;
  return nullptr;
}

// Properties owns each entry through unique_ptr, so the Property* handed back stays valid when
// later additions grow the vector; callers keep using it to add list items and callbacks. A null
// page adds nothing and returns nullptr.
Property* add(Properties* props, Property property) {
  if (props == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  props->list.push_back(std::make_unique<Property>(std::move(property)));
  return props->list.back().get();
}

}  // namespace

State& state() {
  // Created on first use and never deleted, so it is not destroyed at exit and stays usable from
  // code that runs after static destructors begin; the function-local static is initialised once
  // even if threads race to it.
  static State* s = new State();
  return *s;
}

void obs_register_source_s(const SourceInfo* info, std::size_t size) {
  record("obs_register_source_s");
  Registered reg;
  // Copies at most sizeof(SourceInfo) bytes. A smaller size leaves the rest of the
  // value-initialised info zero, so callbacks beyond it read as null; a larger size is cut off.
  // size itself is kept as passed, e.g. 400, for tests to compare.
  std::memcpy(&reg.info, info, size < sizeof(SourceInfo) ? size : sizeof(SourceInfo));
  reg.size = size;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().registered.push_back(reg);
}

void obs_source_output_video2(Source* source, const SourceFrame2* frame) {
  record("obs_source_output_video2");
  std::lock_guard<std::mutex> lock(state().mutex);
  // Four vectors grow by exactly one entry per call, so index i in frames, null_frames, plane0 and
  // plane1 describes the same call. A null frame is stored as a value-initialised SourceFrame2,
  // with null_frames true and two empty planes.
  source->frames.push_back(frame != nullptr ? *frame : SourceFrame2{});
  source->null_frames.push_back(frame == nullptr);
  std::vector<std::uint8_t> p0, p1;
  if (frame != nullptr && frame->data[0] != nullptr) {
    // Plane bytes are copied now, while the caller's buffers are valid: linesize[0] times height,
    // e.g. 2560 × 720 = 1,843,200 bytes for a 1280 × 720 P010 luma plane.
    p0.assign(frame->data[0], frame->data[0] + std::size_t(frame->linesize[0]) * frame->height);
  }
  if (frame != nullptr && frame->data[1] != nullptr) {
    // Plane 1 has half the rows, rounded up: height 720 gives 360 rows, height 721 gives 361.
    p1.assign(frame->data[1], frame->data[1] + std::size_t(frame->linesize[1]) * ((frame->height + 1) / 2));
  }
  source->plane0.push_back(std::move(p0));
  source->plane1.push_back(std::move(p1));
}

void obs_source_output_audio(Source* source, const SourceAudio* audio) {
  record("obs_source_output_audio");
  std::lock_guard<std::mutex> lock(state().mutex);
  source->audio.push_back(*audio);
}

const char* obs_source_get_name(const Source* source) {
  record("obs_source_get_name");
  return source != nullptr ? source->name.c_str() : nullptr;
}

void obs_source_set_name(Source* source, const char* name) {
  record("obs_source_set_name");
  std::lock_guard<std::mutex> lock(state().mutex);
  source->name = name;
}

Properties* obs_properties_create() {
  record("obs_properties_create");
  return new Properties();
}

Property* obs_properties_add_list(Properties* props, const char* name, const char* description,
                                  ComboType type, ComboFormat format) {
  record("obs_properties_add_list");
  Property p;
  p.kind = "list";
  p.name = name;
  p.description = description;
  p.combo_type = type;
  p.combo_format = format;
  return add(props, std::move(p));
}

Property* obs_properties_add_text(Properties* props, const char* name, const char* description,
                                  TextType type) {
  record("obs_properties_add_text");
  Property p;
  p.kind = "text";
  p.name = name;
  p.description = description;
  p.text_type = type;
  return add(props, std::move(p));
}

Property* obs_properties_add_bool(Properties* props, const char* name, const char* description) {
  record("obs_properties_add_bool");
  Property p;
  p.kind = "bool";
  p.name = name;
  p.description = description;
  return add(props, std::move(p));
}

Property* obs_properties_add_button(Properties* props, const char* name, const char* text,
                                    PropertyClicked callback) {
  record("obs_properties_add_button");
  Property p;
  p.kind = "button";
  p.name = name;
  p.description = text;
  p.clicked = callback;
  return add(props, std::move(p));
}

// Returns the new item's index: 0 for a list's first item, 1 for the second, and so on.
std::size_t obs_property_list_add_string(Property* p, const char* name, const char* val) {
  record("obs_property_list_add_string");
  std::lock_guard<std::mutex> lock(state().mutex);
  p->items.push_back(ListItem{name, std::string(val)});
  return p->items.size() - 1;
}

std::size_t obs_property_list_add_int(Property* p, const char* name, long long val) {
  record("obs_property_list_add_int");
  std::lock_guard<std::mutex> lock(state().mutex);
  p->items.push_back(ListItem{name, val});
  return p->items.size() - 1;
}

void obs_data_set_default_string(Data* data, const char* name, const char* val) {
  record("obs_data_set_default_string");
  data->defaults[name] = std::string(val);
}

void obs_data_set_default_int(Data* data, const char* name, long long val) {
  record("obs_data_set_default_int");
  data->defaults[name] = val;
}

void obs_data_set_default_bool(Data* data, const char* name, bool val) {
  record("obs_data_set_default_bool");
  data->defaults[name] = val;
}

// A missing setting, or one stored under another type, reads as the empty string rather than null;
// a found string is returned from inside the Data's map.
const char* obs_data_get_string(Data* data, const char* name) {
  record("obs_data_get_string");
  const Data::Value* v = lookup(data, name);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return "";
  return std::get<std::string>(*v).c_str();
}

long long obs_data_get_int(Data* data, const char* name) {
  record("obs_data_get_int");
  const Data::Value* v = lookup(data, name);
  if (v == nullptr || !std::holds_alternative<long long>(*v)) return 0;
  return std::get<long long>(*v);
}

bool obs_data_get_bool(Data* data, const char* name) {
  record("obs_data_get_bool");
  const Data::Value* v = lookup(data, name);
  if (v == nullptr || !std::holds_alternative<bool>(*v)) return false;
  return std::get<bool>(*v);
}

bool video_format_get_parameters_for_format(VideoColorspace color_space, VideoRangeType range,
                                            VideoFormat format, float matrix[16],
                                            float min_range[3], float max_range[3]) {
  record("video_format_get_parameters_for_format");
  // Recognisable values: the arguments, so a test can see what was asked for.
  for (int i = 0; i < 16; ++i) matrix[i] = 0.0f;
  // A frame's color_matrix[0] therefore carries the colour space the plug-in asked about; the HDR
  // scenario compares it with VIDEO_CS_2100_PQ.
  matrix[0] = static_cast<float>(color_space);
  matrix[1] = static_cast<float>(range);
  matrix[2] = static_cast<float>(format);
  for (int i = 0; i < 3; ++i) {
    // The ranges are the same limited-range fractions on every call, 16/255 ≈ 0.0627 and 235/255 ≈
    // 0.9216, whatever range was asked for.
    min_range[i] = 16.0f / 255.0f;
    max_range[i] = 235.0f / 255.0f;
  }
  return true;
}

std::uint64_t obs_get_video_frame_time() {
  record("obs_get_video_frame_time");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().video_frame_time;
}

std::uint64_t os_gettime_ns() {
  record("os_gettime_ns");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().clock_ns;
}

double obs_get_active_fps() {
  record("obs_get_active_fps");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().active_fps;
}

std::uint64_t obs_get_average_frame_time_ns() {
  record("obs_get_average_frame_time_ns");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().average_frame_time_ns;
}

std::uint32_t obs_get_lagged_frames() {
  record("obs_get_lagged_frames");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().lagged_frames;
}

std::uint32_t obs_get_total_frames() {
  record("obs_get_total_frames");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().total_frames;
}

// Copies the output list under the lock and calls enum_proc without holding it, because std::mutex
// is not recursive and a callback that calls a fake taking the mutex would otherwise deadlock.
// Enumeration stops at the first false from enum_proc.
void obs_enum_outputs(EnumOutputsProc enum_proc, void* param) {
  record("obs_enum_outputs");
  std::vector<Output*> outputs;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    outputs = state().outputs;
  }
  for (Output* output : outputs) {
    if (!enum_proc(param, output)) break;
  }
}

bool obs_output_active(const Output* output) {
  record("obs_output_active");
  return output->active;
}

std::uint32_t obs_output_get_flags(const Output* output) {
  record("obs_output_get_flags");
  return output->flags;
}

int obs_output_get_frames_dropped(const Output* output) {
  record("obs_output_get_frames_dropped");
  return output->frames_dropped;
}

int obs_output_get_total_frames(const Output* output) {
  record("obs_output_get_total_frames");
  return output->total_frames;
}

std::uint64_t obs_output_get_total_bytes(const Output* output) {
  record("obs_output_get_total_bytes");
  return output->total_bytes;
}

float obs_output_get_congestion(Output* output) {
  record("obs_output_get_congestion");
  return output->congestion;
}

void obs_source_set_async_unbuffered(Source* source, bool unbuffered) {
  record("obs_source_set_async_unbuffered");
  std::lock_guard<std::mutex> lock(state().mutex);
  source->unbuffered = unbuffered;
}

Property* obs_properties_get(Properties* props, const char* name) {
  record("obs_properties_get");
  // Properties::find is const and returns a const pointer; the cast hands back the mutable
  // Property the page owns, or nullptr for an unknown name.
  return const_cast<Property*>(props->find(name));
}

void obs_property_list_clear(Property* p) {
  record("obs_property_list_clear");
  std::lock_guard<std::mutex> lock(state().mutex);
  p->items.clear();
}

void obs_property_set_modified_callback(Property* p, PropertyModified modified) {
  record("obs_property_set_modified_callback");
  p->modified = modified;
}

// The task is stored, not run; tests count stored tasks to see how many commands the plug-in
// passed on.
void obs_queue_task(TaskType type, Task task, void* param, bool wait) {
  record("obs_queue_task");
  std::lock_guard<std::mutex> lock(state().mutex);
  state().tasks.push_back(QueuedTask{type, task, param, wait});
}

void obs_frontend_streaming_start() { record("obs_frontend_streaming_start"); }
void obs_frontend_streaming_stop() { record("obs_frontend_streaming_stop"); }
void obs_frontend_recording_start() { record("obs_frontend_recording_start"); }
void obs_frontend_recording_stop() { record("obs_frontend_recording_stop"); }

}  // namespace fakeobs
