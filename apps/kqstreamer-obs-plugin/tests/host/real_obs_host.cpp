// A minimal OBS host built on Debian's libobs: starts OBS's core (an X display must be set),
// opens and initialises the plug-in module the way OBS Studio does, and checks that OBS now
// knows the three source types, creates an audio source and renames it through an update, and
// receives the statistics report that a chosen video source brings about, and that OBS runs the
// video source unbuffered.
// OBS's own functions are declared here by hand, as in the plug-in.
//
// Usage: kq_obs_real_host <plug-in module path>
//        kq_obs_real_host --installed-in <configuration folder>
//        kq_obs_real_host --watch <plug-in module path> <seconds> <name>=<sender>...
//   The second form finds the module the way OBS Studio finds a user's plug-ins: in
//   <folder>/obs-studio/plugins/%module%/bin/64bit with its data in .../%module%/data.
//   The third runs OBS's video, makes one video source per <name>=<sender> (an empty sender
//   is the automatic choice) and prints every picture OBS takes up for a source, as
//   "picture <name> <ms> <format> <width> <height> <a> <b> <c>": the centre pixel's Y, U and V
//   for NV12, or its B, G and R for BGRA, <ms> counted from the line "watching <start>" that
//   gives the start in the monotonic clock's milliseconds; with KQ_WATCH_STARTED_FILE set, that
//   file is made then. Exits 77 when OBS's video cannot start (no OpenGL).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
struct obs_module;
struct obs_data;
struct obs_source;
struct obs_properties;
struct obs_property;
struct obs_audio_info {
  std::uint32_t samples_per_sec;
  int speakers;
};
void* XOpenDisplay(const char* name);
void obs_set_nix_platform(int platform);
void obs_set_nix_platform_display(void* display);
bool obs_startup(const char* locale, const char* module_config_path, void* store);
void obs_shutdown(void);
bool obs_reset_audio(const obs_audio_info* info);
int obs_open_module(obs_module** module, const char* path, const char* data_path);
struct obs_module_info2 {
  const char* bin_path;
  const char* data_path;
  const char* name;
};
void obs_add_module_path(const char* bin, const char* data);
void obs_find_modules2(void (*callback)(void* param, const obs_module_info2* info), void* param);
bool obs_init_module(obs_module* module);
bool obs_enum_input_types2(std::size_t idx, const char** id, const char** unversioned_id);
const char* obs_get_latest_input_type_id(const char* unversioned_id);
const char* obs_source_get_display_name(const char* id);
std::uint32_t obs_get_source_output_flags(const char* id);
obs_data* obs_data_create(void);
void obs_data_set_int(obs_data* data, const char* name, long long value);
void obs_data_set_string(obs_data* data, const char* name, const char* value);
void obs_data_release(obs_data* data);
obs_source* obs_source_create(const char* id, const char* name, obs_data* settings, obs_data* hotkeys);
void obs_source_update(obs_source* source, obs_data* settings);
const char* obs_source_get_name(const obs_source* source);
void obs_source_release(obs_source* source);
bool obs_source_async_unbuffered(const obs_source* source);
obs_properties* obs_source_properties(const obs_source* source);
obs_property* obs_properties_get(obs_properties* props, const char* name);
std::size_t obs_property_list_item_count(obs_property* p);
const char* obs_property_list_item_name(obs_property* p, std::size_t idx);
void obs_properties_destroy(obs_properties* props);
struct obs_video_info {
  const char* graphics_module;
  std::uint32_t fps_num;
  std::uint32_t fps_den;
  std::uint32_t base_width;
  std::uint32_t base_height;
  std::uint32_t output_width;
  std::uint32_t output_height;
  int output_format;
  std::uint32_t adapter;
  bool gpu_conversion;
  int colorspace;
  int range;
  int scale_type;
};
int obs_reset_video(obs_video_info* ovi);
// The leading fields of libobs's asynchronous frame, as far as they are read here.
struct obs_source_frame {
  std::uint8_t* data[8];
  std::uint32_t linesize[8];
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t timestamp;
  int format;
};
obs_source_frame* obs_source_get_frame(obs_source* source);
void obs_source_release_frame(obs_source* source, obs_source_frame* frame);
}

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

// OBS's video at 30 frames a second; each source's picture is taken up at every video tick.
int watch(int argc, char** argv) {
  obs_video_info video{"libobs-opengl", 30, 1, 640, 360, 640, 360, 2 /* NV12 */, 0, true, 2, 1, 3};
  if (obs_reset_video(&video) != 0) {
    std::fprintf(stderr, "obs_reset_video failed: no OpenGL for OBS's video here\n");
    return 77;
  }
  obs_module* module = nullptr;
  if (obs_open_module(&module, argv[2], "") != 0 || !obs_init_module(module)) {
    std::fprintf(stderr, "the module does not load\n");
    return 2;
  }
  const long long seconds = std::atoll(argv[3]);
  std::vector<std::pair<std::string, obs_source*>> sources;
  for (int i = 4; i < argc; ++i) {
    const std::string wanted = argv[i];
    const std::size_t eq = wanted.find('=');
    if (eq == std::string::npos) return 2;
    obs_data* settings = obs_data_create();
    obs_data_set_string(settings, "manual_ip", wanted.substr(eq + 1).c_str());
    obs_source* source = obs_source_create(obs_get_latest_input_type_id("kq_streamer_video"),
                                           wanted.substr(0, eq).c_str(), settings, nullptr);
    obs_data_release(settings);
    if (source == nullptr) return 2;
    sources.emplace_back(wanted.substr(0, eq), source);
  }
  const auto start = std::chrono::steady_clock::now();
  // The start in the monotonic clock, so that other processes' times can be set against the
  // pictures' times.
  std::printf("watching %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count()));
  std::fflush(stdout);
  if (const char* started = std::getenv("KQ_WATCH_STARTED_FILE")) {
    if (FILE* file = std::fopen(started, "w")) std::fclose(file);
  }
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    for (const auto& [name, source] : sources) {
      obs_source_frame* frame = obs_source_get_frame(source);
      if (frame == nullptr) continue;
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      const std::uint32_t x = frame->width / 2, y = frame->height / 2;
      int a = 0, b = 0, c = 0;
      if (frame->format == 2) {  // NV12
        a = frame->data[0][y * frame->linesize[0] + x];
        const std::uint8_t* uv = frame->data[1] + (y / 2) * frame->linesize[1] + (x / 2) * 2;
        b = uv[0];
        c = uv[1];
      } else if (frame->format == 7) {  // BGRA
        const std::uint8_t* p = frame->data[0] + y * frame->linesize[0] + x * 4;
        a = p[0];
        b = p[1];
        c = p[2];
      }
      std::printf("picture %s %lld %d %u %u %d %d %d\n", name.c_str(), ms, frame->format, frame->width,
                  frame->height, a, b, c);
      obs_source_release_frame(source, frame);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  for (const auto& entry : sources) obs_source_release(entry.second);
  obs_shutdown();
  std::printf("done\n");
  return 0;
}

int main(int argc, char** argv) {
  const bool installed = argc == 3 && std::strcmp(argv[1], "--installed-in") == 0;
  const bool watching = argc >= 4 && std::strcmp(argv[1], "--watch") == 0;
  if (argc != 2 && !installed && !watching) {
    std::fprintf(stderr, "usage: kq_obs_real_host <module> | --installed-in <config folder>\n");
    return 2;
  }
  void* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  obs_set_nix_platform(1);  // X11 with EGL
  obs_set_nix_platform_display(display);
  if (!obs_startup("en-US", nullptr, nullptr)) {
    std::fprintf(stderr, "obs_startup failed\n");
    return 2;
  }
  const obs_audio_info audio{48000, 2};
  check(obs_reset_audio(&audio), "obs_reset_audio");
  if (watching) return watch(argc, argv);

  std::string module_path = argv[1];
  std::string data_path;
  if (installed) {
    const std::string base = std::string(argv[2]) + "/obs-studio/plugins/%module%";
    obs_add_module_path((base + "/bin/64bit").c_str(), (base + "/data").c_str());
    struct Found {
      std::string prefix, bin, data;
    } found{argv[2], "", ""};
    obs_find_modules2(
        [](void* param, const obs_module_info2* info) {
          auto* f = static_cast<Found*>(param);
          if (std::strcmp(info->name, "kq-streamer") == 0 && std::string(info->bin_path).rfind(f->prefix, 0) == 0) {
            f->bin = info->bin_path;
            f->data = info->data_path;
          }
        },
        &found);
    check(!found.bin.empty(), "OBS finds kq-streamer among the user's plug-ins");
    if (found.bin.empty()) return 1;
    module_path = found.bin;
    data_path = found.data;
    std::printf("found %s (data %s)\n", module_path.c_str(), data_path.c_str());
  }
  obs_module* module = nullptr;
  check(obs_open_module(&module, module_path.c_str(), data_path.c_str()) == 0, "obs_open_module");
  check(module != nullptr && obs_init_module(module), "obs_init_module");

  struct Expected {
    const char* id;
    const char* name;
    std::uint32_t flags;
  } const expected[] = {
      {"kq_streamer_video", "KQ Streamer - Video", 5},
      {"kq_streamer_webcam", "KQ Streamer - Webcam", 5},
      {"kq_streamer_audio", "KQ Streamer - Audio (Canal)", 2},
  };
  // The types are registered with version 1, which OBS keeps under "<id>_v1".
  for (const Expected& e : expected) {
    bool listed = false;
    const char* id = nullptr;
    const char* unversioned = nullptr;
    for (std::size_t i = 0; obs_enum_input_types2(i, &id, &unversioned); ++i) {
      listed |= unversioned != nullptr && std::strcmp(unversioned, e.id) == 0;
    }
    check(listed, e.id);
    const char* latest = obs_get_latest_input_type_id(e.id);
    check(latest != nullptr && std::string(latest) == std::string(e.id) + "_v1", "versioned id");
    if (latest == nullptr) continue;
    const char* name = obs_source_get_display_name(latest);
    check(name != nullptr && std::strcmp(name, e.name) == 0, e.name);
    // OBS may add flags of its own; the plug-in's must be there.
    check((obs_get_source_output_flags(latest) & e.flags) == e.flags, "output flags");
  }

  // An audio source still named as created takes its channel's name on update.
  obs_data* settings = obs_data_create();
  obs_source* source = obs_source_create(obs_get_latest_input_type_id("kq_streamer_audio"), "KQ Streamer - Audio (Canal)", settings, nullptr);
  check(source != nullptr, "obs_source_create");
  if (source != nullptr) {
    obs_data_set_int(settings, "channel_id", 2);
    obs_source_update(source, settings);
    const char* name = obs_source_get_name(source);
    check(name != nullptr && std::strcmp(name, "KQ Audio - Canal 2 (Discord)") == 0, "audio rename");
    obs_properties* props = obs_source_properties(source);
    check(props != nullptr, "properties");
    if (props != nullptr) {
      obs_property* channels = obs_properties_get(props, "channel_id");
      check(channels != nullptr && obs_property_list_item_count(channels) == 3, "channel list");
      obs_properties_destroy(props);
    }
    obs_source_release(source);
  }
  obs_data_release(settings);

  // A video source chosen for 127.0.0.5: the plug-in's statistics thread, calling OBS's own
  // figure and output functions, reports to that address's discovery port within about 1 s.
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47920);
    inet_pton(AF_INET, "127.0.0.5", &addr.sin_addr);
    check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind 127.0.0.5:47920");
    timeval tv{4, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    obs_data* video_settings = obs_data_create();
    obs_data_set_string(video_settings, "manual_ip", "127.0.0.5");
    obs_source* video = obs_source_create(obs_get_latest_input_type_id("kq_streamer_video"), "KQ video",
                                          video_settings, nullptr);
    check(video != nullptr, "video source");
    // OBS shows the newest picture of the source at once instead of replaying a queue.
    check(video != nullptr && obs_source_async_unbuffered(video), "video source unbuffered");
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    const std::string got = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    check(got.rfind("KQO1{\"peer_ip\":\"\",\"streaming\":false,\"recording\":false,\"fps\":", 0) == 0,
          "statistics datagram");
    check(got.find("\"updated_ms_ago\":0}") != std::string::npos, "statistics datagram end");
    if (video != nullptr) obs_source_release(video);
    obs_data_release(video_settings);
    close(fd);
  }

  obs_shutdown();
  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
