// PulseAudio (also served by PipeWire's Pulse server): sinks are playback endpoints, sources
// that are not monitors are recording endpoints; device loopback records a sink's monitor;
// applications are sink inputs matched to processes by their process id and the process tree.
// Per-application capture records each chosen sink input on its own through the sink's monitor
// (pa_stream_set_monitor_stream) and mixes them, so the player's sound is left untouched.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "audio/audio_devices.h"
#include "audio/audio_source.h"
#include "audio/stream_mixer.h"

namespace kq {

namespace {

using Clock = std::chrono::steady_clock;

// Name given on the server to the connection and to every stream it creates.
constexpr const char* kClientName = "KQ Streamer";
constexpr const char* kTimeoutText = "PulseAudio: el servidor de sonido no responde";
// Three seconds: the longest that wait_for blocks on any one answer from the server.
constexpr pa_usec_t kWaitLimitUsec = 3 * PA_USEC_PER_SEC;

// One connection to the sound server with its own event thread. Every use of the context or
// its streams happens under lock().
class PulseClient {
 public:
  // Returns a connected client or the error of the first failing step. On an early return the
  // unique_ptr destroys the half-built client, and the destructor only stops the loop once
  // started_ is set. The state callback signals the loop on every context change, which is what
  // wakes wait_for. PA_CONTEXT_NOAUTOSPAWN makes a missing server an error instead of starting
  // one. The lock is taken only after the event thread runs.
  static Result<std::unique_ptr<PulseClient>> connect() {
    std::unique_ptr<PulseClient> client(new PulseClient());
    client->loop_ = pa_threaded_mainloop_new();
    if (client->loop_ == nullptr) return Error{"PulseAudio: no se pudo crear el bucle de eventos"};
    client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), kClientName);
    if (client->context_ == nullptr) return Error{"PulseAudio: no se pudo crear el contexto"};
    pa_context_set_state_callback(client->context_, &PulseClient::signal_cb, client->loop_);
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error{"PulseAudio: " + std::string(pa_strerror(pa_context_errno(client->context_)))};
    }
    if (pa_threaded_mainloop_start(client->loop_) < 0) {
      return Error{"PulseAudio: no se pudo iniciar el bucle de eventos"};
    }
    client->started_ = true;
    Lock guard(*client);
    pa_context* context = client->context_;
    const bool settled = client->wait_for([context] {
      return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_context_get_state(context) == PA_CONTEXT_READY;
    });
    if (!settled) return Error{kTimeoutText};
    // A context that settled without reaching READY has failed or terminated; its errno gives the
    // text.
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      return Error{"PulseAudio: " + std::string(pa_strerror(pa_context_errno(context)))};
    }
    return client;
  }

  // Waits (lock held) until `done` holds, at most kWaitLimit; false on the time-out, so a
  // server that accepts and then stops answering never blocks the caller for good.
  bool wait_for(const std::function<bool()>& done) {
    if (done()) return true;
    // The alarm lives on this stack frame. The timer callback runs on the event thread, sets rang
    // and signals, and the timer is freed before returning so it can no longer touch the alarm.
    // pa_threaded_mainloop_wait releases the lock while sleeping, so each signal from a callback
    // re-checks both conditions. done() is evaluated once more at the end, so a condition met just
    // as the alarm rang still counts as success.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + kWaitLimitUsec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* a = static_cast<Alarm*>(user);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // Order matters: the event thread is stopped first so no callback runs while the context is
  // disconnected and released, and the loop is freed last. Each step checks its flag or pointer,
  // so a partly built client from connect is torn down as well.
  ~PulseClient() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Scoped hold of the event loop's lock; every context and stream call in this file runs inside
  // one.
  class Lock {
   public:
    explicit Lock(PulseClient& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseClient& c_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  // True only while the context is READY; drain, rescan and read_stream use it to turn a lost
  // server into an error.
  bool good() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  std::string error_text() const {
    return "PulseAudio: " + std::string(pa_strerror(pa_context_errno(context_)));
  }

  // Waits (lock held) until the operation is done; false when it could not be started or
  // did not finish in time (it is cancelled then).
  bool wait(pa_operation* op) {
    // A null operation means the request could not be sent. On the time-out the operation is
    // cancelled so its callback no longer fires into the caller's stack data; the reference is
    // dropped in both cases.
    if (op == nullptr) return false;
    const bool finished = wait_for([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }

  // Context state callback; its user data is the loop, not the client.
  static void signal_cb(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  PulseClient() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// Per-request state shared with the C callbacks: the loop to signal when the answer is complete,
// and a type-erased handler that receives each item as const void*.
struct CallbackData {
  pa_threaded_mainloop* loop;
  std::function<void(const void*)> on_item;
};

template <class Info>
void list_cb(pa_context*, const Info* info, int eol, void* userdata) {
  auto* data = static_cast<CallbackData*>(userdata);
  if (eol == 0 && info != nullptr) data->on_item(info);
  if (eol != 0) pa_threaded_mainloop_signal(data->loop, 0);
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

// Called with the lock held. A failed or timed-out request leaves both names empty, so no endpoint
// then matches as default.
ServerDefaults server_defaults(PulseClient& client) {
  ServerDefaults out;
  CallbackData data{client.loop(), [&](const void* p) {
                      const auto* info = static_cast<const pa_server_info*>(p);
                      if (info->default_sink_name != nullptr) out.sink = info->default_sink_name;
                      if (info->default_source_name != nullptr) out.source = info->default_source_name;
                    }};
  // Server info arrives in a single call rather than a list, so this callback signals right after
  // handing it on.
  auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* d = static_cast<CallbackData*>(userdata);
    if (info != nullptr) d->on_item(info);
    pa_threaded_mainloop_signal(d->loop, 0);
  };
  client.wait(pa_context_get_server_info(client.context(), cb, &data));
  return out;
}

struct SinkFacts {
  std::uint32_t index;
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec;
  pa_channel_map map;
};

// Null strings from the server become empty. On failure or time-out the list holds only what
// arrived before, possibly nothing.
std::vector<SinkFacts> sinks(PulseClient& client) {
  std::vector<SinkFacts> out;
  CallbackData data{client.loop(), [&](const void* p) {
                      const auto* i = static_cast<const pa_sink_info*>(p);
                      out.push_back({i->index, i->name ? i->name : "",
                                     i->description ? i->description : "",
                                     i->monitor_source_name ? i->monitor_source_name : "",
                                     i->sample_spec, i->channel_map});
                    }};
  client.wait(pa_context_get_sink_info_list(client.context(), &list_cb<pa_sink_info>, &data));
  return out;
}

struct SourceFacts {
  std::string name;
  std::string description;
  bool monitor;
  pa_sample_spec spec;
  pa_channel_map map;
};

std::vector<SourceFacts> sources(PulseClient& client) {
  std::vector<SourceFacts> out;
  CallbackData data{client.loop(), [&](const void* p) {
                      const auto* i = static_cast<const pa_source_info*>(p);
                      // monitor is set for sources that mirror a sink, that is, whose
                      // monitor_of_sink is a valid index.
                      out.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                     i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec,
                                     i->channel_map});
                    }};
  client.wait(pa_context_get_source_info_list(client.context(), &list_cb<pa_source_info>, &data));
  return out;
}

struct SinkInputFacts {
  std::uint32_t index;
  std::uint32_t sink;
  std::uint32_t pid;  // 0 when unknown
  std::string app_name;
  bool corked;
};

// The process id comes from the stream's property list; a missing or non-numeric value leaves 0.
// corked marks a stream its application has paused.
std::vector<SinkInputFacts> sink_inputs(PulseClient& client) {
  std::vector<SinkInputFacts> out;
  CallbackData data{client.loop(), [&](const void* p) {
                      const auto* i = static_cast<const pa_sink_input_info*>(p);
                      SinkInputFacts f{i->index, i->sink, 0, "", i->corked != 0};
                      if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
                        f.pid = static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10));
                      }
                      if (const char* name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME)) {
                        f.app_name = name;
                      }
                      out.push_back(std::move(f));
                    }};
  client.wait(pa_context_get_sink_input_info_list(client.context(), &list_cb<pa_sink_input_info>, &data));
  return out;
}

// The process ids of `root` and all its descendants, from /proc.
std::set<std::uint32_t> process_tree(std::uint32_t root) {
  // Maps each parent id to its children, taken from the fourth field of every numeric /proc entry.
  // Non-numeric entries such as "self" are skipped. A process whose stat cannot be read, for
  // instance one that has already exited, gives an empty line and is skipped too.
  std::multimap<std::uint32_t, std::uint32_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text;
      std::getline(stat, text);
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      const auto close = text.rfind(')');
      // Searching from the right finds the real closing parenthesis even when the name holds one;
      // the text after it starts with the state, then the parent id.
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      unsigned long ppid = 0;
      rest >> state >> ppid;
      children.emplace(static_cast<std::uint32_t>(ppid), static_cast<std::uint32_t>(pid));
    }
    ::closedir(dir);
  }
  // Depth-first walk; the set both collects the result and keeps any id from being queued twice.
  // root is always in the result, even when no such process exists.
  std::set<std::uint32_t> tree{root};
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      if (tree.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return tree;
}

// One record or playback stream, connected and ready.
class PulseStream {
 public:
  // Takes over one stream reference; the client must outlive the stream.
  PulseStream(PulseClient& client, pa_stream* stream) : client_(client), stream_(stream) {}
  // The destructor takes the loop lock itself, so owners release their own hold before destroying
  // a stream (see make_stream and PulseAppSource's dead_).
  ~PulseStream() {
    PulseClient::Lock guard(client_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  pa_stream* get() const { return stream_; }
  bool good() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }

 private:
  PulseClient& client_;
  pa_stream* stream_;
};

// Stream state callback: wakes make_stream's wait on every state change.
void stream_signal_cb(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Creates and connects a stream (lock held); `connect` does the pa_stream_connect_* call.
Result<std::unique_ptr<PulseStream>> make_stream(PulseClient& client, const pa_sample_spec& spec,
                                                 const pa_channel_map* map,
                                                 const std::function<int(pa_stream*)>& connect) {
  // The stream is wrapped in PulseStream before connecting, so every failure path below frees it
  // through the destructor.
  pa_stream* s = pa_stream_new(client.context(), kClientName, &spec, map);
  if (s == nullptr) return Error{client.error_text()};
  pa_stream_set_state_callback(s, &stream_signal_cb, client.loop());
  // Record streams deliver steadily only with a read callback installed; this one only wakes
  // waiters, the data is taken by polling.
  pa_stream_set_read_callback(
      s, [](pa_stream*, std::size_t, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      client.loop());
  auto stream = std::make_unique<PulseStream>(client, s);
  if (connect(s) < 0) {
    std::string text = client.error_text();
    // The state callback is removed before release so it cannot fire during teardown.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    // The destructor takes the lock itself: release ours around it.
    pa_threaded_mainloop_unlock(client.loop());
    stream.reset();
    pa_threaded_mainloop_lock(client.loop());
    return Error{text};
  }
  // Waits for READY or for a failed or terminated state; a time-out reports kTimeoutText instead
  // of the server's error.
  const bool settled = client.wait_for([s] {
    const pa_stream_state_t state = pa_stream_get_state(s);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled || pa_stream_get_state(s) != PA_STREAM_READY) {
    std::string text = settled ? client.error_text() : std::string(kTimeoutText);
    // Same release around the destructor as above; the caller's lock is held again on return.
    pa_threaded_mainloop_unlock(client.loop());
    stream.reset();
    pa_threaded_mainloop_lock(client.loop());
    return Error{text};
  }
  return stream;
}

pa_buffer_attr record_attr(const pa_sample_spec& spec, int ms) {
  pa_buffer_attr attr;
  // Filling every byte with 0xff sets each field to (uint32_t)-1, the server default; only
  // fragsize is chosen. Example: 10 ms of 48000 Hz float stereo is 480 frames of 8 bytes, a
  // fragsize of 3840 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &spec));
  return attr;
}

// Reads everything a record stream holds (lock held); holes give silent frames.
Status read_stream(PulseClient& client, pa_stream* s, std::size_t frame_bytes,
                   const std::function<void(const CapturedBuffer&)>& sink) {
  // A lost context or a stream that is no longer READY is an error, so the caller can drop and
  // reopen the capture.
  if (!client.good()) return Error{client.error_text()};
  if (pa_stream_get_state(s) != PA_STREAM_READY) return Error{"PulseAudio: la captura terminó"};
  // Peek gives one fragment at a time. A null pointer with a size is a hole and is handed on as
  // silent frames. A size of 0 means nothing is queued, so the loop stops without dropping.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) return Error{client.error_text()};
    if (bytes == 0) break;
    CapturedBuffer buffer;
    // Example: 3840 bytes with frame_bytes 8 give 480 frames.
    buffer.frames = static_cast<std::uint32_t>(bytes / frame_bytes);
    buffer.data = static_cast<const std::uint8_t*>(data);
    buffer.silent = data == nullptr;
    if (buffer.frames > 0) sink(buffer);
    pa_stream_drop(s);
  }
  return ok_status();
}

// A device capture: one record stream from a source (a sink's monitor for loopback).
class PulseDeviceSource final : public AudioSource {
 public:
  PulseDeviceSource(std::unique_ptr<PulseClient> client, CaptureFormat format)
      : client_(std::move(client)), format_(format) {}
  // The stream is destroyed before the client member, since its destructor needs the client's
  // lock.
  ~PulseDeviceSource() override { stream_.reset(); }

  // Called once after construction; the record stream asks for 10 ms fragments and lets the server
  // adjust its latency to them.
  Status open(const std::string& device, const pa_sample_spec& spec, const pa_channel_map* map) {
    PulseClient::Lock guard(*client_);
    const pa_buffer_attr attr = record_attr(spec, 10);
    auto stream = make_stream(*client_, spec, map, [&](pa_stream* s) {
      return pa_stream_connect_record(s, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
    });
    if (!stream) return stream.error();
    stream_ = std::move(*stream);
    return ok_status();
  }

  CaptureFormat format() const override { return format_; }
  Status drain(const std::function<void(const CapturedBuffer&)>& sink) override {
    PulseClient::Lock guard(*client_);
    // The frame size comes from the capture format: for example, 2 channels of 32 bits give 8
    // bytes.
    return read_stream(*client_, stream_->get(), static_cast<std::size_t>(format_.channels) * format_.bits / 8, sink);
  }

 private:
  std::unique_ptr<PulseClient> client_;
  CaptureFormat format_;
  std::unique_ptr<PulseStream> stream_;
};

// Per-application capture: one monitor stream per chosen sink input, mixed on the clock.
class PulseAppSource final : public AudioSource {
 public:
  // When include is true, only sink inputs of root_pid's process tree are recorded; when false,
  // every other sink input is.
  PulseAppSource(std::unique_ptr<PulseClient> client, std::uint32_t root_pid, bool include)
      : client_(std::move(client)), root_pid_(root_pid), include_(include),
        mixer_(2, kLatencyFrames) {}
  // The subscription callback is cleared under the lock first, so event_cb can no longer reach
  // this object. Streams and pacers are then destroyed without the lock, since each destructor
  // takes it.
  ~PulseAppSource() override {
    {
      PulseClient::Lock guard(*client_);
      pa_context_set_subscribe_callback(client_->context(), nullptr, nullptr);
    }
    streams_.clear();
    pacers_.clear();
  }

  // Order: subscribe to sink input events (event_cb then flags changed_), start the mixer at the
  // current clock, then record what already plays. Must succeed before drain is used.
  Status start() {
    {
      PulseClient::Lock guard(*client_);
      pa_context_set_subscribe_callback(client_->context(), &PulseAppSource::event_cb, this);
      auto done = [](pa_context*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      };
      if (!client_->wait(pa_context_subscribe(client_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, done, client_->loop()))) {
        return Error{client_->error_text()};
      }
    }
    mixer_.start(clock_frames());
    return rescan();
  }

  // Every per-application stream is opened as 48000 Hz stereo float, so the mixed output has that
  // format too.
  CaptureFormat format() const override { return {48000, 2, 32, SampleType::ieee_float}; }

  Status drain(const std::function<void(const CapturedBuffer&)>& sink) override {
    // Rescans after any sink input event and at least every 2 seconds, so inputs of newly started
    // child processes are picked up even without an event.
    if (changed_.exchange(false) || Clock::now() - last_scan_ > std::chrono::seconds(2)) {
      Status scanned = rescan();
      if (!scanned) return scanned;
    }
    {
      PulseClient::Lock guard(*client_);
      if (!client_->good()) return Error{client_->error_text()};
      const std::uint64_t now = clock_frames();
      for (auto it = streams_.begin(); it != streams_.end();) {
        pa_stream* s = it->second->get();
        // A stream that stopped, for instance because its sink input went away, leaves the mixer
        // and moves to dead_. Its destructor, which takes the lock, then runs only after this
        // block releases it. A sink input that still exists is recorded again by a later rescan.
        if (pa_stream_get_state(s) != PA_STREAM_READY) {
          mixer_.remove(static_cast<int>(it->first));
          dead_.push_back(std::move(it->second));
          it = streams_.erase(it);
          continue;
        }
        (void)read_stream(*client_, s, 8, [&](const CapturedBuffer& b) {
          mixer_.add(static_cast<int>(it->first), b.silent ? nullptr : reinterpret_cast<const float*>(b.data), b.frames, now);
        });
        ++it;
      }
      // Pacer data is read and thrown away so their buffers never fill.
      for (auto& [name, pacer] : pacers_) {
        (void)read_stream(*client_, pacer->get(), 8, [](const CapturedBuffer&) {});
      }
    }
    dead_.clear();
    mixed_.clear();
    // Takes what the mixer holds up to the current clock; mixed_ is reused, so the buffer handed
    // to sink is only valid until the next drain.
    const std::size_t frames = mixer_.take(clock_frames(), mixed_);
    if (frames > 0) {
      CapturedBuffer buffer;
      buffer.data = reinterpret_cast<const std::uint8_t*>(mixed_.data());
      buffer.frames = static_cast<std::uint32_t>(frames);
      sink(buffer);
    }
    return ok_status();
  }

 private:
  // 48000 × 250 / 1000 = 12000 frames, a quarter second at 48 kHz.
  static constexpr std::uint64_t kLatencyFrames = 48000 * 250 / 1000;  // longest wait for a stream

  // Runs on the event thread; it only sets an atomic flag and leaves the rescan to drain.
  static void event_cb(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<PulseAppSource*>(self)->changed_.store(true);
  }

  std::uint64_t clock_frames() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // Steady-clock time as a 48 kHz frame count: nanoseconds to microseconds, then × 48 / 1000.
    // Example: one second, 1,000,000 µs, gives 48000 frames.
    return static_cast<std::uint64_t>(ns / 1000) * 48 / 1000;
  }

  // Follows the sink inputs: adds a monitor stream for every chosen one not yet recorded.
  Status rescan() {
    last_scan_ = Clock::now();
    // The /proc walk needs no server lock, so it runs before the lock is taken.
    const std::set<std::uint32_t> tree = process_tree(root_pid_);
    PulseClient::Lock guard(*client_);
    if (!client_->good()) return Error{client_->error_text()};
    std::map<std::uint32_t, std::string> monitors;
    // Maps each sink index to its monitor source name, which is where each sink input can be
    // recorded.
    for (const SinkFacts& s : sinks(*client_)) monitors[s.index] = s.monitor;
    for (const SinkInputFacts& input : sink_inputs(*client_)) {
      if (streams_.count(input.index) != 0) continue;
      // An input without a process id never counts as in the tree: exclude mode records it and
      // include mode skips it.
      const bool in_tree = input.pid != 0 && tree.count(input.pid) != 0;
      if (include_ ? !in_tree : in_tree) continue;
      auto monitor = monitors.find(input.sink);
      if (monitor == monitors.end() || monitor->second.empty()) continue;
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
      const pa_buffer_attr attr = record_attr(spec, 10);
      auto stream = make_stream(*client_, spec, nullptr, [&](pa_stream* s) {
        pa_stream_set_monitor_stream(s, input.index);
        return pa_stream_connect_record(s, monitor->second.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
      });
      // A stream that fails to open is skipped; since it is not in streams_, it is tried again on
      // the next rescan.
      if (!stream) continue;
      streams_.emplace(input.index, std::move(*stream));
      // At most one pacer per monitor; pacers are only removed when the object is destroyed.
      if (pacers_.count(monitor->second) == 0) {
        // A plain low-latency recording of the same monitor (its data is dropped) makes the
        // sink render in small steps; per-stream monitors alone do not ask for that.
        auto pacer = make_stream(*client_, spec, nullptr, [&](pa_stream* s) {
          return pa_stream_connect_record(s, monitor->second.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
        });
        if (pacer) pacers_.emplace(monitor->second, std::move(*pacer));
      }
    }
    return ok_status();
  }

  std::unique_ptr<PulseClient> client_;
  std::uint32_t root_pid_;
  bool include_;
  ClockMixer mixer_;
  std::map<std::uint32_t, std::unique_ptr<PulseStream>> streams_;
  std::map<std::string, std::unique_ptr<PulseStream>> pacers_;
  std::vector<std::unique_ptr<PulseStream>> dead_;
  std::vector<float> mixed_;
  std::atomic<bool> changed_{false};
  Clock::time_point last_scan_{};
};

class PulsePlayback final : public AudioPlayback {
 public:
  explicit PulsePlayback(std::unique_ptr<PulseClient> client) : client_(std::move(client)) {}
  ~PulsePlayback() override { stream_.reset(); }

  // Playback is always 48000 Hz stereo 16-bit; the 80 ms tlength is 3840 frames, 15360 bytes. A
  // named sink that fails to connect falls back to the server default, and an empty name goes
  // there directly.
  Status open(const std::string& sink) {
    PulseClient::Lock guard(*client_);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(80000, &spec));
    auto connect = [&](const char* device) {
      return make_stream(*client_, spec, nullptr, [&](pa_stream* s) {
        return pa_stream_connect_playback(s, device, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
      });
    };
    auto stream = sink.empty() ? connect(nullptr) : connect(sink.c_str());
    if (!stream && !sink.empty()) stream = connect(nullptr);
    if (!stream) return stream.error();
    stream_ = std::move(*stream);
    return ok_status();
  }

  // Returns the number of stereo frames written, possibly fewer than given. It returns 0 when the
  // stream is not ready, the server reports no room, or the write fails; the caller keeps the
  // rest. Each frame is 4 bytes. Example: 1000 writable bytes and 600 samples give min(250, 300) =
  // 250 frames.
  std::size_t write(std::span<const std::int16_t> samples) override {
    PulseClient::Lock guard(*client_);
    if (!stream_->good()) return 0;
    const std::size_t room = pa_stream_writable_size(stream_->get());
    if (room == static_cast<std::size_t>(-1)) return 0;
    const std::size_t frames = std::min(room / 4, samples.size() / 2);
    if (frames == 0) return 0;
    if (pa_stream_write(stream_->get(), samples.data(), frames * 4, nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
    return frames;
  }

 private:
  std::unique_ptr<PulseClient> client_;
  std::unique_ptr<PulseStream> stream_;
};

// Capture format for a device: 32-bit float at the device's own rate and channel count.
CaptureFormat float_format(const pa_sample_spec& spec) {
  return {spec.rate, static_cast<std::uint16_t>(spec.channels), 32, SampleType::ieee_float};
}

}  // namespace

// The app kinds look up the target's process first, so no server connection is made while the
// application is not running; the waiting text is the error then. The pid is resolved only here,
// when the source is opened.
Result<std::unique_ptr<AudioSource>> open_channel_source(AudioChannelKind kind, const std::string& target) {
  if (kind == AudioChannelKind::app_include || kind == AudioChannelKind::device_exclude_app) {
    const auto pid = resolve_target_process(target);
    if (!pid) return Error{waiting_for_app_text(target)};
    auto client = PulseClient::connect();
    if (!client) return client.error();
    auto source = std::make_unique<PulseAppSource>(std::move(*client), *pid,
                                                   kind == AudioChannelKind::app_include);
    Status started = source->start();
    if (!started) return started.error();
    return std::unique_ptr<AudioSource>(std::move(source));
  }

  auto client = PulseClient::connect();
  if (!client) return client.error();
  std::string device;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_channel_map map;
  bool have_map = false;
  {
    PulseClient::Lock guard(**client);
    const ServerDefaults defaults = server_defaults(**client);
    if (kind == AudioChannelKind::device_loopback) {
      const auto all = sinks(**client);
      const SinkFacts* chosen = nullptr;
      // An exact name match on a non-empty target wins, else the server's default sink; with
      // repeated names the last match is kept. Loopback records the chosen sink's monitor with
      // that sink's rate, channels and map.
      for (const SinkFacts& s : all) if (!target.empty() && s.name == target) chosen = &s;
      if (chosen == nullptr) for (const SinkFacts& s : all) if (s.name == defaults.sink) chosen = &s;
      if (chosen == nullptr) return Error{"PulseAudio: no hay dispositivo de reproducción predeterminado"};
      device = chosen->monitor;
      spec.rate = chosen->spec.rate;
      spec.channels = chosen->spec.channels;
      map = chosen->map;
      have_map = true;
    } else {
      // Every kind other than the app kinds and device_loopback records a source. A target may
      // name any source, monitors included; without a match the server's default source is used.
      const auto all = sources(**client);
      const SourceFacts* chosen = nullptr;
      for (const SourceFacts& s : all) if (!target.empty() && s.name == target) chosen = &s;
      if (chosen == nullptr) for (const SourceFacts& s : all) if (s.name == defaults.source) chosen = &s;
      if (chosen == nullptr) return Error{"PulseAudio: no hay dispositivo de grabación predeterminado"};
      device = chosen->name;
      spec.rate = chosen->spec.rate;
      spec.channels = chosen->spec.channels;
      map = chosen->map;
      have_map = true;
    }
  }
  auto source = std::make_unique<PulseDeviceSource>(std::move(*client), float_format(spec));
  Status opened = source->open(device, spec, have_map ? &map : nullptr);
  if (!opened) return Error{"Init PulseAudio: " + opened.error_text()};
  return std::unique_ptr<AudioSource>(std::move(source));
}

// Records the default sink's monitor through the server's special name, as 48000 Hz stereo 16-bit.
Result<std::unique_ptr<AudioSource>> open_return_capture() {
  auto client = PulseClient::connect();
  if (!client) return client.error();
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  auto source = std::make_unique<PulseDeviceSource>(std::move(*client), CaptureFormat{48000, 2, 16, SampleType::pcm});
  Status opened = source->open("@DEFAULT_MONITOR@", spec, nullptr);
  if (!opened) return opened.error();
  return std::unique_ptr<AudioSource>(std::move(source));
}

// An empty device_id plays to the default sink (see PulsePlayback::open).
Result<std::unique_ptr<AudioPlayback>> open_playback(const std::string& device_id) {
  auto client = PulseClient::connect();
  if (!client) return client.error();
  auto playback = std::make_unique<PulsePlayback>(std::move(*client));
  Status opened = playback->open(device_id);
  if (!opened) return opened.error();
  return std::unique_ptr<AudioPlayback>(std::move(playback));
}

// Opens its own short-lived connection; a failed connection gives an empty list. Capture lists
// skip monitors, and empty descriptions fall back to kEndpointFallbackName.
std::vector<AudioEndpointInfo> list_audio_endpoints(EndpointFlow flow) {
  std::vector<AudioEndpointInfo> out;
  auto client = PulseClient::connect();
  if (!client) return out;
  PulseClient::Lock guard(**client);
  const ServerDefaults defaults = server_defaults(**client);
  if (flow == EndpointFlow::render) {
    for (const SinkFacts& s : sinks(**client)) {
      out.push_back({s.name, s.description.empty() ? kEndpointFallbackName : s.description, s.name == defaults.sink});
    }
  } else {
    for (const SourceFacts& s : sources(**client)) {
      if (s.monitor) continue;  // a sink's monitor is no microphone
      out.push_back({s.name, s.description.empty() ? kEndpointFallbackName : s.description, s.name == defaults.source});
    }
  }
  return out;
}

// One entry per sink input, with its pid (0 if unknown) and its application name as display name;
// it is active when not corked. An empty name makes build_audio_app_list use the executable name
// instead.
std::vector<AudioSessionEntry> list_audio_sessions() {
  std::vector<AudioSessionEntry> out;
  auto client = PulseClient::connect();
  if (!client) return out;
  PulseClient::Lock guard(**client);
  for (const SinkInputFacts& input : sink_inputs(**client)) {
    out.push_back({input.pid, input.app_name, !input.corked});
  }
  return out;
}

}  // namespace kq
