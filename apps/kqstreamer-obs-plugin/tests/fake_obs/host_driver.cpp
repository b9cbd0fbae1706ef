// The fake OBS host: loads the fake libobs.so.0 (and, unless told otherwise, the fake
// libobs-frontend-api.so.0), then the plug-in module, and plays one scenario against it, the
// way OBS would. Exits 0 when every check of the scenario holds; prints what failed otherwise.
// One scenario per process: the plug-in keeps process-wide state, as it does inside OBS.
//
// Usage: kq_obs_fake_host <scenario>
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_obs.h"

namespace {

int g_failures = 0;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                              \
    }                                                                            \
  } while (0)

#define CHECK_EQ(a, b)                                                                   \
  do {                                                                                   \
    const auto& va = (a);                                                                \
    const auto& vb = (b);                                                                \
    if (!(va == vb)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s == %s\n", __FILE__, __LINE__, #a, #b); \
      ++g_failures;                                                                      \
    }                                                                                    \
  } while (0)

void* open_or_die(const std::string& path, int flags) {
  void* handle = dlopen(path.c_str(), flags);
  if (handle == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    std::exit(2);
  }
  return handle;
}

template <class Fn>
Fn symbol(void* handle, const char* name) {
  void* found = dlsym(handle, name);
  if (found == nullptr) {
    std::fprintf(stderr, "dlsym %s: missing\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Fn>(found);
}

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

struct Plugin {
  void* handle = nullptr;
  bool (*load)() = nullptr;
  void (*unload)() = nullptr;
  const char* (*name)() = nullptr;
  const char* (*description)() = nullptr;
  const char* (*author)() = nullptr;
  std::uint32_t (*ver)() = nullptr;
  void (*set_pointer)(void*) = nullptr;
};

struct Host {
  fakeobs::State* obs = nullptr;
  Plugin plugin;
};

Host start_host(const std::string& obs_dir, bool with_frontend) {
  Host host;
  void* libobs = open_or_die(obs_dir + "/libobs.so.0", RTLD_NOW | RTLD_GLOBAL);
  host.obs = symbol<fakeobs::State* (*)()>(libobs, "fake_obs_state")();
  if (with_frontend) open_or_die(obs_dir + "/libobs-frontend-api.so.0", RTLD_NOW | RTLD_GLOBAL);
  Plugin& p = host.plugin;
  p.handle = open_or_die(KQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  p.load = symbol<bool (*)()>(p.handle, "obs_module_load");
  p.unload = symbol<void (*)()>(p.handle, "obs_module_unload");
  p.name = symbol<const char* (*)()>(p.handle, "obs_module_name");
  p.description = symbol<const char* (*)()>(p.handle, "obs_module_description");
  p.author = symbol<const char* (*)()>(p.handle, "obs_module_author");
  p.ver = symbol<std::uint32_t (*)()>(p.handle, "obs_module_ver");
  p.set_pointer = symbol<void (*)(void*)>(p.handle, "obs_module_set_pointer");
  return host;
}

std::vector<fakeobs::Registered> registered(Host& host) {
  std::lock_guard<std::mutex> lock(host.obs->mutex);
  return host.obs->registered;
}

const fakeobs::Registered* find_type(const std::vector<fakeobs::Registered>& regs, const char* id) {
  for (const auto& r : regs) {
    if (std::strcmp(r.info.id, id) == 0) return &r;
  }
  return nullptr;
}

// ---- scenarios -----------------------------------------------------------------------------

void scenario_load_registers_three_types() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  Plugin& p = host.plugin;
  CHECK_EQ(std::string(p.name()), std::string("KQ Streamer"));
  CHECK_EQ(std::string(p.description()),
           std::string("Recibe video HDR/SDR y canales independientes de audio por red local desde KQ Streamer."));
  CHECK_EQ(std::string(p.author()), std::string("Varnel - Powered by Norvale"));
  CHECK_EQ(p.ver(), 0x21000000u);
  p.set_pointer(reinterpret_cast<void*>(0x1234));

  CHECK(p.load());
  auto regs = registered(host);
  CHECK_EQ(regs.size(), std::size_t{3});
  if (regs.size() != 3) return;
  const char* ids[] = {"kq_streamer_video", "kq_streamer_webcam", "kq_streamer_audio"};
  const char* names[] = {"KQ Streamer - Video", "KQ Streamer - Webcam", "KQ Streamer - Audio (Canal)"};
  const std::uint32_t flags[] = {5, 5, 2};
  const int icons[] = {7, 7, 2};
  for (int i = 0; i < 3; ++i) {
    const auto& info = regs[i].info;
    CHECK_EQ(std::string(info.id), std::string(ids[i]));
    CHECK_EQ(regs[i].size, std::size_t{400});
    CHECK_EQ(static_cast<int>(info.type), 0);
    CHECK_EQ(info.output_flags, flags[i]);
    CHECK_EQ(static_cast<int>(info.icon_type), icons[i]);
    CHECK_EQ(info.version, 1u);
    CHECK_EQ(std::string(info.get_name(nullptr)), std::string(names[i]));
    CHECK(info.create && info.destroy && info.update && info.get_defaults && info.get_properties);
    CHECK(!info.get_width && !info.get_height && !info.activate && !info.show && !info.video_tick &&
          !info.video_render && !info.save && !info.load && !info.type_data);
    CHECK_EQ(info.video_get_color_space != nullptr, i == 0);
  }
  // Webcam shares the video page and defaults.
  CHECK(regs[0].info.get_defaults == regs[1].info.get_defaults);
  CHECK(regs[0].info.get_properties == regs[1].info.get_properties);
  CHECK(regs[0].info.get_properties != regs[2].info.get_properties);

  p.unload();
}

void scenario_missing_required_function() {
  const int before = thread_count();
  Host host = start_host(KQ_FAKE_OBS_PARTIAL_DIR, false);
  CHECK(!host.plugin.load());
  CHECK(registered(host).empty());
  CHECK_EQ(thread_count(), before);
  // Nothing was started, so the module can go at once.
  CHECK_EQ(dlclose(host.plugin.handle), 0);
}

void scenario_load_without_frontend() {
  Host host = start_host(KQ_FAKE_OBS_DIR, false);
  CHECK(host.plugin.load());
  CHECK_EQ(registered(host).size(), std::size_t{3});
  host.plugin.unload();
}

void scenario_second_load_starts_no_threads() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int after_first = thread_count();
  CHECK(host.plugin.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK_EQ(thread_count(), after_first);
  auto regs = registered(host);
  CHECK_EQ(regs.size(), std::size_t{6});
  host.plugin.unload();
}

void scenario_unload_ends_threads_and_load_after_unload() {
  const int before = thread_count();
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  host.plugin.unload();
  // Every plug-in thread has ended when unload returns.
  CHECK_EQ(thread_count(), before);
  CHECK(host.plugin.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK_EQ(thread_count(), before);
  CHECK_EQ(registered(host).size(), std::size_t{6});
  host.plugin.unload();
  // With every thread gone the module can be unmapped safely.
  CHECK_EQ(dlclose(host.plugin.handle), 0);
}

void scenario_unload_without_load() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  host.plugin.unload();
  CHECK(registered(host).empty());
}

void scenario_audio_source_lifecycle() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  auto regs = registered(host);
  const auto* audio = find_type(regs, "kq_streamer_audio");
  CHECK(audio != nullptr);
  if (audio == nullptr) return;
  kq::obs::Data settings;
  audio->info.get_defaults(&settings);
  CHECK_EQ(std::get<long long>(settings.defaults["channel_id"]), 1LL);
  kq::obs::Source source{"KQ Streamer - Audio (Canal)", {}, {}, {}};
  void* data = audio->info.create(&settings, &source);
  CHECK(data != nullptr);
  CHECK_EQ(source.name, std::string("KQ Streamer - Audio (Canal)"));  // create never renames
  settings.values["channel_id"] = 2LL;
  audio->info.update(data, &settings);
  CHECK_EQ(source.name, std::string("KQ Audio - Canal 2 (Discord)"));
  kq::obs::Properties* props = audio->info.get_properties(data);
  CHECK(props != nullptr);
  if (props != nullptr) {
    const kq::obs::Property* channels = props->find("channel_id");
    CHECK(channels != nullptr);
    if (channels != nullptr) {
      CHECK_EQ(channels->items.size(), std::size_t{3});
      CHECK_EQ(channels->items[2].name, std::string("#3 \xC2\xB7 Canal 3 (Micr\xC3\xB3" "fono)"));
    }
    delete props;
  }
  audio->info.destroy(data);
  host.plugin.unload();
}

const std::map<std::string, std::function<void()>>& scenarios() {
  static const std::map<std::string, std::function<void()>> table = {
      {"load_registers_three_types", scenario_load_registers_three_types},
      {"missing_required_function", scenario_missing_required_function},
      {"load_without_frontend", scenario_load_without_frontend},
      {"second_load_starts_no_threads", scenario_second_load_starts_no_threads},
      {"unload_ends_threads_and_load_after_unload", scenario_unload_ends_threads_and_load_after_unload},
      {"unload_without_load", scenario_unload_without_load},
      {"audio_source_lifecycle", scenario_audio_source_lifecycle},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || scenarios().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: kq_obs_fake_host <scenario>\nscenarios:\n");
    for (const auto& [name, fn] : scenarios()) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  scenarios().at(argv[1])();
  if (g_failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
