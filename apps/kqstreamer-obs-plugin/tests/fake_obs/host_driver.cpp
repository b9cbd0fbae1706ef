// The fake OBS host: loads the fake libobs.so.0 (and, unless told otherwise, the fake
// libobs-frontend-api.so.0), then the plug-in module, and plays one scenario against it, the
// way OBS would. Exits 0 when every check of the scenario holds; prints what failed otherwise.
// One scenario per process: the plug-in keeps process-wide state, as it does inside OBS.
//
// Usage: kq_obs_fake_host <scenario>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_obs.h"

#ifdef KQ_WITH_MEDIA_SENDER
#include "net/media_sender.h"
#endif

namespace {

// Failed checks of the running scenario; main turns any nonzero count into exit status 1.
int g_failures = 0;

// A failed check prints file, line and the condition's text and bumps the count, but does not stop
// the scenario, so later checks still run; code that could not go on after a failure guards itself
// with its own if or return.
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                              \
    }                                                                            \
  } while (0)

// Each argument is evaluated once and bound to a const reference before ==; on failure only the
// two expressions' texts are printed, not their values, which is why some scenarios print the
// values themselves.
#define CHECK_EQ(a, b)                                                                   \
  do {                                                                                   \
    const auto& va = (a);                                                                \
    const auto& vb = (b);                                                                \
    if (!(va == vb)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s == %s\n", __FILE__, __LINE__, #a, #b); \
      ++g_failures;                                                                      \
    }                                                                                    \
  } while (0)

// A load failure ends the process with status 2, kept apart from the 1 used for failed checks,
// since no scenario can run without its libraries.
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
  // A missing entry point also exits with 2; the address is cast to the exact function type the
  // caller names.
  void* found = dlsym(handle, name);
  if (found == nullptr) {
    std::fprintf(stderr, "dlsym %s: missing\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Fn>(found);
}

// Each thread of this process has one entry in /proc/self/task; entries starting with '.' are the
// directory's own . and .. and are skipped. An unreadable directory counts as 0.
int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Entry points the plug-in module must export; start_host fills every one or exits.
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

// The libobs library is opened first with RTLD_GLOBAL so its symbols can satisfy the plug-in's
// undefined references when the plug-in is opened with RTLD_NOW; a symbol left unresolved makes
// that dlopen fail. The State pointer comes from the library itself, so the host reads the state
// the plug-in's calls write. The frontend library is opened only when asked.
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
  // A copy taken under the lock, so registrations made afterwards cannot change it while a
  // scenario inspects it.
  std::lock_guard<std::mutex> lock(host.obs->mutex);
  return host.obs->registered;
}

// Returns the first registration with that id, pointing into regs, so the vector must outlive the
// pointer.
const fakeobs::Registered* find_type(const std::vector<fakeobs::Registered>& regs, const char* id) {
  for (const auto& r : regs) {
    if (std::strcmp(r.info.id, id) == 0) return &r;
  }
  return nullptr;
}

// ---- scenarios -----------------------------------------------------------------------------

void scenario_load_registers_three_types() {
  // Checks the module's metadata, then that load registers exactly three source types in the order
  // video, webcam, audio, each with the expected flags, icons and callbacks.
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
  // Stops here because the loop below indexes three entries.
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
    // get_name is called with null type data; the expected names are compared byte for byte.
    CHECK_EQ(std::string(info.get_name(nullptr)), std::string(names[i]));
    CHECK(info.create && info.destroy && info.update && info.get_defaults && info.get_properties);
    CHECK(!info.get_width && !info.get_height && !info.activate && !info.show && !info.video_tick &&
          !info.video_render && !info.save && !info.load && !info.type_data);
    // Only the first type, video, provides video_get_color_space.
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
  // The libobs in the partial directory lacks a function the plug-in requires, and no frontend
  // library is opened; load must fail without registering or starting anything. before is counted
  // first, so the check covers every thread the plug-in might leave.
  Host host = start_host(KQ_FAKE_OBS_PARTIAL_DIR, false);
  CHECK(!host.plugin.load());
  CHECK(registered(host).empty());
  CHECK_EQ(thread_count(), before);
  // Nothing was started, so the module can go at once.
  CHECK_EQ(dlclose(host.plugin.handle), 0);
}

void scenario_load_without_frontend() {
  // Without the frontend library the module still loads and registers all three types.
  Host host = start_host(KQ_FAKE_OBS_DIR, false);
  CHECK(host.plugin.load());
  CHECK_EQ(registered(host).size(), std::size_t{3});
  host.plugin.unload();
}

void scenario_second_load_starts_no_threads() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  // The sleeps give any thread a load starts time to show up before counting. The second load
  // registers three more types, six in all, yet must add no thread to those of the first.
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
  // Counted before the module is even opened, so after unload no plug-in thread may remain.
  const int before = thread_count();
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  host.plugin.unload();
  // Every plug-in thread has ended when unload returns.
  CHECK_EQ(thread_count(), before);
  // A load after an unload must leave the count at that same level, while still registering three
  // more types, for six.
  CHECK(host.plugin.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CHECK_EQ(thread_count(), before);
  CHECK_EQ(registered(host).size(), std::size_t{6});
  host.plugin.unload();
  // With every thread gone the module can be unmapped safely.
  CHECK_EQ(dlclose(host.plugin.handle), 0);
}

void scenario_unload_without_load() {
  // Unload without a prior load must return and leave nothing registered.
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
  // get_defaults must store channel_id as the integer 1; std::get throws if the entry holds
  // another type.
  CHECK_EQ(std::get<long long>(settings.defaults["channel_id"]), 1LL);
  // Aggregate initialisation sets the name and empties the frame, null-frame and audio vectors;
  // the remaining members keep their defaults.
  kq::obs::Source source{"KQ Streamer - Audio (Canal)", {}, {}, {}};
  void* data = audio->info.create(&settings, &source);
  CHECK(data != nullptr);
  CHECK_EQ(source.name, std::string("KQ Streamer - Audio (Canal)"));  // create never renames
  // Setting channel_id to 2 and calling update is expected to rename the source after that
  // channel.
  settings.values["channel_id"] = 2LL;
  audio->info.update(data, &settings);
  CHECK_EQ(source.name, std::string("KQ Audio - Canal 2 (Discord)"));
  kq::obs::Properties* props = audio->info.get_properties(data);
  CHECK(props != nullptr);
  if (props != nullptr) {
    const kq::obs::Property* channels = props->find("channel_id");
    CHECK(channels != nullptr);
    if (channels != nullptr) {
      // The page lists three channels; the third item's name is compared byte for byte.
      CHECK_EQ(channels->items.size(), std::size_t{3});
      CHECK_EQ(channels->items[2].name, std::string("#3 \xC2\xB7 Canal 3 (Micr\xC3\xB3" "fono)"));
    }
    // The page was allocated by obs_properties_create and belongs to the caller.
    delete props;
  }
  audio->info.destroy(data);
  host.plugin.unload();
}

// ---- network scenarios (run inside the test's private network namespace) -------------------

int udp_socket_bound(const char* ip, std::uint16_t port, bool reuse) {
  // Exits with 2 if bind fails. Port 0 lets the system pick a free port; reuse sets SO_REUSEADDR
  // before binding.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    std::exit(2);
  }
  return fd;
}

// One datagram to ip:port, from the address `from` (null: any).
void send_udp_from(const std::string& bytes, const char* from, const char* ip, std::uint16_t port) {
  const int fd = from != nullptr ? udp_socket_bound(from, 0, false) : socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

void send_udp(const std::string& bytes, const char* ip, std::uint16_t port) { send_udp_from(bytes, nullptr, ip, port); }

std::string beacon_json(const std::string& id, const std::string& name, const std::string& ip,
                        const std::string& role, bool streaming, const std::string& channels) {
  // channels is spliced in as raw JSON text, so callers pass an array such as []; ports, codecs
  // and version are fixed. An empty ip is allowed: the discovery scenario expects such a sender
  // listed under the datagram's source address, 127.0.0.1.
  return "{\"proto\":1,\"device_id\":\"" + id + "\",\"name\":\"" + name + "\",\"os\":\"windows\",\"role\":\"" +
         role + "\",\"ip\":\"" + ip +
         "\",\"control_port\":47921,\"media_port\":47922,\"return_port\":47923,\"codecs\":[\"hevc\",\"h264\"],"
         "\"hdr_capable\":true,\"streaming\":" + (streaming ? "true" : "false") +
         ",\"privacy\":false,\"channels\":" + channels + ",\"version\":\"0.1.23\"}";
}

const fakeobs::Registered* type_of(Host& host, const char* id) {
  // The vector is static so the returned pointer still points into it after return. Each call
  // overwrites it with a fresh copy, so a pointer from an earlier call then refers to whatever
  // this copy holds at that position.
  static std::vector<fakeobs::Registered> regs;
  regs = registered(host);
  return find_type(regs, id);
}

void scenario_discovery_fills_the_property_pages() {
  // Two valid beacons, one KQO1 message and one datagram that is no beacon go to port 47920 each
  // round; only the two senders may end up on the video page.
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  const std::string channels =
      "[{\"id\":4,\"name\":\"Juego\",\"kind\":\"app_include\",\"target\":\"game.exe\",\"muted\":false,\"gain\":1.0}]";
  const auto* video_type = type_of(host, "kq_streamer_video");
  // The discovery thread may still be binding its socket: announce until both senders are
  // listed (or 5 s have passed).
  for (int attempt = 0; attempt < 50; ++attempt) {
    send_udp(beacon_json("dev-a", "Zeta", "", "sender", false, "[]"), "127.0.0.1", 47920);
    send_udp(beacon_json("dev-b", "Alfa", "192.168.7.7", "sender", true, channels), "127.0.0.1", 47920);
    send_udp("KQO1{}", "127.0.0.1", 47920);
    send_udp("not a beacon", "127.0.0.1", 47920);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // get_properties is called with no source data, and each probe page is deleted because the
    // caller owns it. Three items means the two senders plus the first entry, which is not
    // checked.
    kq::obs::Properties* probe = video_type->info.get_properties(nullptr);
    const kq::obs::Property* peers = probe->find("peer_ip");
    const bool listed = peers != nullptr && peers->items.size() >= 3;
    delete probe;
    if (listed) break;
  }

  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Properties* props = video->info.get_properties(nullptr);
  const kq::obs::Property* list = props->find("peer_ip");
  CHECK(list != nullptr);
  if (list != nullptr) {
    CHECK_EQ(list->items.size(), std::size_t{3});
    if (list->items.size() == 3) {
      // Alfa is expected before Zeta although Zeta is announced first; Alfa's item value is its
      // announced address.
      CHECK_EQ(list->items[1].name, std::string("Alfa (192.168.7.7)"));
      CHECK_EQ(std::get<std::string>(list->items[1].value), std::string("192.168.7.7"));
      CHECK_EQ(list->items[2].name, std::string("Zeta (127.0.0.1)"));
    }
  }
  delete props;

  // The automatic channel list follows the sender that announces streaming.
  const auto* audio = type_of(host, "kq_streamer_audio");
  // Only dev-b announces streaming, with one channel of id 4, so the audio page is expected to
  // list exactly that channel.
  props = audio->info.get_properties(nullptr);
  const kq::obs::Property* channel_list = props->find("channel_id");
  CHECK(channel_list != nullptr && channel_list->items.size() == 1);
  if (channel_list != nullptr && channel_list->items.size() == 1) {
    CHECK_EQ(channel_list->items[0].name, std::string("#4 \xC2\xB7 Juego"));
  }
  delete props;
  host.plugin.unload();
}

void scenario_statistics_reach_the_chosen_sender() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  // static because State::outputs keeps this pointer after the scenario returns. The fields are
  // active, flags, frames dropped, total frames, bytes and congestion, set before load so the
  // plug-in's first report sees them.
  static kq::obs::Output stream{true, 9, 30, 3000, 1000, 0.25f};
  {
    std::lock_guard<std::mutex> lock(host.obs->mutex);
    host.obs->active_fps = 60.0;
    host.obs->average_frame_time_ns = 2'500'000;
    host.obs->lagged_frames = 6;
    host.obs->total_frames = 600;
    host.obs->outputs = {&stream};
  }
  CHECK(host.plugin.load());
  const int fd = udp_socket_bound("127.0.0.5", 47920, true);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Data settings;
  // The spaces around the address are part of the setting; the report must still arrive at
  // 127.0.0.5.
  settings.values["manual_ip"] = std::string(" 127.0.0.5 ");
  kq::obs::Source source{"v", {}, {}, {}};
  void* data = video->info.create(&settings, &source);
  char buffer[2048];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  CHECK(n > 0);
  if (n > 0) {
    const std::string got(buffer, static_cast<std::size_t>(n));
    // Follows from the values above: fps 60.0; avg_frame_ms 2,500,000 ns / 1,000,000 = 2.5;
    // dropped_pct 30 / 3000 × 100 = 1.0; lagged_pct 6 / 600 × 100 = 1.0; congestion 0.25 as set.
    const std::string expected =
        "KQO1{\"peer_ip\":\"\",\"streaming\":true,\"recording\":false,\"fps\":60.0,\"avg_frame_ms\":2.5,"
        "\"dropped_frames\":30,\"total_stream_frames\":3000,\"dropped_pct\":1.0,\"lagged_frames\":6,"
        "\"total_render_frames\":600,\"lagged_pct\":1.0,\"bitrate_kbps\":0.0,\"congestion\":0.25,"
        "\"updated_ms_ago\":0}";
    CHECK_EQ(got, expected);
    if (got != expected) std::fprintf(stderr, "got: %s\n", got.c_str());
  }
  video->info.destroy(data);
  close(fd);
  host.plugin.unload();
}

std::size_t queued_tasks(Host& host) {
  // Each stored task is one obs_queue_task call, that is, one remote command the plug-in passed
  // on.
  std::lock_guard<std::mutex> lock(host.obs->mutex);
  return host.obs->tasks.size();
}

void scenario_remote_command_flood_is_paced() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  // A video source chooses this computer's sender, whose address the flood forges.
  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Data settings;
  settings.values["manual_ip"] = std::string("127.0.0.1");
  kq::obs::Source source{"v", {}, {}, {}};
  void* data = video->info.create(&settings, &source);
  // The media thread may still be binding its port: one command until it is carried out.
  for (int attempt = 0; attempt < 50 && queued_tasks(host) == 0; ++attempt) {
    send_udp("KQC1{\"action\":\"start_stream\"}", "127.0.0.1", 47922);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Exactly one warm-up command may be queued before the flood begins.
  CHECK_EQ(queued_tasks(host), std::size_t{1});
  const char* actions[] = {"start_stream", "stop_stream", "start_record", "stop_record"};
  const auto begin = std::chrono::steady_clock::now();
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47922);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // 20,000 datagrams cycling through the four actions, 5,000 of each, sent as fast as possible
  // from one socket.
  for (int i = 0; i < 20000; ++i) {
    const std::string d = std::string("KQC1{\"action\":\"") + actions[i % 4] + "\"}";
    sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(sock);
  // The pause lets the plug-in work off what it received; the elapsed time includes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::size_t queued = queued_tasks(host);
  // At most four commands a second (one of each action) while the flood lasted.
  CHECK(queued >= 2);
  // The bound is one warm-up task plus four per second over the elapsed time plus one second of
  // slack: after 0.7 s the limit is 1 + 4 × 1.7 = 7.8, so at most 7 tasks. At least two queued
  // shows the flood was not dropped entirely.
  CHECK(static_cast<double>(queued) <= 1 + 4 * (seconds + 1));
  if (static_cast<double>(queued) > 1 + 4 * (seconds + 1)) {
    std::fprintf(stderr, "%zu tasks in %.2f s\n", queued, seconds);
  }
  video->info.destroy(data);
  host.plugin.unload();
}

// Reads one length-prefixed message: four bytes of big-endian length, then that many bytes; bytes
// 00 00 01 02 announce a 258-byte body. A short read or the socket's time-out returns an empty
// string.
std::string read_frame(int fd) {
  unsigned char len[4];
  if (recv(fd, len, 4, MSG_WAITALL) != 4) return {};
  const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  std::string body(n, '\0');
  if (recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return {};
  return body;
}

void write_frame(int fd, const std::string& body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of SIGPIPE; both
  // results are ignored.
  send(fd, len, 4, MSG_NOSIGNAL);
  send(fd, body.data(), body.size(), MSG_NOSIGNAL);
}

// A sender's control port: a TCP listener on ip:47921.
int control_listener(const char* ip) {
  // Bound before the plug-in is asked to connect, so its connection finds the port listening;
  // backlog 4.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47921);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  CHECK(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  listen(listener, 4);
  return listener;
}

// The plug-in's next connection to the listener (within 4 s) with a 3 s read time-out, or -1.
int accept_control_connection(int listener) {
  // The receive time-out set below keeps read_frame and recv from blocking forever if the plug-in
  // sends nothing.
  pollfd pfd{listener, POLLIN, 0};
  CHECK(poll(&pfd, 1, 4000) == 1);
  const int conn = accept(listener, nullptr, nullptr);
  CHECK(conn >= 0);
  if (conn >= 0) {
    timeval tv{3, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return conn;
}

void scenario_control_client_presents_this_computers_pairing() {
  // The sender application's files on this computer.
  char dir_template[] = "/tmp/kq_obs_ctl_XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates a new, unique directory; LOCALAPPDATA then
  // points the plug-in at its KQStreamer/data folder.
  const std::string base = mkdtemp(dir_template);
  const std::string data = base + "/KQStreamer/data";
  std::filesystem::create_directories(data);
  std::ofstream(data + "/config.json") << "{\"device_id\":\"pc-obs-0001\",\"pin\":\"1234\"}";
  std::ofstream(data + "/paired.json")
      << "{\"devices\":[{\"device_id\":\"x\",\"name\":\"Other\",\"ip\":\"127.0.0.9\",\"token\":\"t-other\",\"last_seen_unix\":1},"
         "{\"device_id\":\"g\",\"name\":\"Gamer\",\"ip\":\"127.0.0.6\",\"token\":\"t-first\",\"last_seen_unix\":2},"
         "{\"device_id\":\"g2\",\"name\":\"Gamer\",\"ip\":\"127.0.0.6\",\"token\":\"t-second\",\"last_seen_unix\":3}]}\n";
  // Set before load so the plug-in sees it when it reads these files.
  setenv("LOCALAPPDATA", base.c_str(), 1);

  // A sender's control port.
  const int listener = control_listener("127.0.0.6");

  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Data settings;
  settings.values["manual_ip"] = std::string("127.0.0.6");
  kq::obs::Source source{"v", {}, {}, {}};
  void* source_data = video->info.create(&settings, &source);

  const int conn = accept_control_connection(listener);
  if (conn >= 0) {
    // The first frame must be the auth message with this computer's device id, the pairing token
    // and the local media and return ports.
    const std::string auth = read_frame(conn);
    CHECK(auth.find("\"type\":\"auth\"") != std::string::npos);
    CHECK(auth.find("\"device_id\":\"pc-obs-0001\"") != std::string::npos);
    CHECK(auth.find("\"token\":\"t-first\"") != std::string::npos);
    CHECK(auth.find("\"udp_media_port\":47922") != std::string::npos);
    CHECK(auth.find("\"udp_return_port\":47923") != std::string::npos);
    if (auth.empty()) std::fprintf(stderr, "no auth frame\n");
    else std::fprintf(stderr, "auth: %s\n", auth.c_str());
    // After a successful auth_result, recv returning 0 means the plug-in closed the connection in
    // order.
    write_frame(conn, "{\"type\":\"auth_result\",\"ok\":true,\"error\":\"\"}");
    // No key frame is wanted: the plug-in closes the connection.
    char byte;
    CHECK(recv(conn, &byte, 1, 0) == 0);
    close(conn);
  }
  video->info.destroy(source_data);
  host.plugin.unload();
  close(listener);
  // Removes the temporary folder and everything in it.
  std::filesystem::remove_all(base);
}

void scenario_pairing_found_in_the_kqs_data_folder() {
  // The sender application on this computer keeps its files where KQS_DATA says; the per-user
  // folder holds nothing.
  char dir_template[] = "/tmp/kq_obs_kqs_data_XXXXXX";
  const std::string base = mkdtemp(dir_template);
  const std::string data = base + "/moved data";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(base + "/local");
  std::ofstream(data + "/config.json") << "{\"device_id\":\"pc-obs-0002\",\"pin\":\"1234\"}";
  std::ofstream(data + "/paired.json")
      << "{\"devices\":[{\"device_id\":\"g\",\"name\":\"Gamer\",\"ip\":\"127.0.0.6\",\"token\":\"t-moved\",\"last_seen_unix\":2}]}\n";
  // The per-user folder exists but is empty, and KQS_DATA names a folder with a space in its path;
  // config and pairing must come from there.
  setenv("LOCALAPPDATA", (base + "/local").c_str(), 1);
  setenv("KQS_DATA", data.c_str(), 1);

  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  // A source on "Automatica": no sender is chosen, none has authenticated.
  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Data settings;
  kq::obs::Source source{"v", {}, {}, {}};
  // Empty settings: no manual_ip, so no sender is chosen.
  void* source_data = video->info.create(&settings, &source);
  // A stranger on the LAN is not obeyed; the paired sender is (the media thread may still be
  // binding its port, so the paired sender tries a few times).
  send_udp_from("KQC1{\"action\":\"start_record\"}", "127.0.0.7", "127.0.0.1", 47922);
  for (int attempt = 0; attempt < 50 && queued_tasks(host) == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_udp_from("KQC1{\"action\":\"start_stream\"}", "127.0.0.6", "127.0.0.1", 47922);
  }
  CHECK_EQ(queued_tasks(host), std::size_t{1});
  send_udp_from("KQC1{\"action\":\"stop_record\"}", "127.0.0.7", "127.0.0.1", 47922);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A second command from the unpaired address, 300 ms later, still leaves one task.
  CHECK_EQ(queued_tasks(host), std::size_t{1});

  // The control client presents the pairing kept in that folder.
  const int listener = control_listener("127.0.0.6");
  // Setting manual_ip and calling update makes the plug-in connect to the control port on
  // 127.0.0.6.
  settings.values["manual_ip"] = std::string("127.0.0.6");
  video->info.update(source_data, &settings);
  const int conn = accept_control_connection(listener);
  if (conn >= 0) {
    const std::string auth = read_frame(conn);
    CHECK(auth.find("\"device_id\":\"pc-obs-0002\"") != std::string::npos);
    CHECK(auth.find("\"token\":\"t-moved\"") != std::string::npos);
    if (auth.find("t-moved") == std::string::npos) std::fprintf(stderr, "auth: %s\n", auth.c_str());
    write_frame(conn, "{\"type\":\"auth_result\",\"ok\":true,\"error\":\"\"}");
    close(conn);
  }
  video->info.destroy(source_data);
  host.plugin.unload();
  close(listener);
  std::filesystem::remove_all(base);
}

void scenario_thread_that_cannot_start_fails_the_load() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  // Counted after the libraries are open and before load, so only threads the plug-in would add
  // are compared.
  const int before = thread_count();
  // Leave the address space only a little room: a new thread's stack no longer fits, so the
  // system refuses every thread the plug-in tries to start.
  long pages = 0;
  // The first field of /proc/self/statm is the process's total virtual size in pages.
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  CHECK(pages > 0);
  // The limit is the current size plus 2 MiB (2u << 20 = 2,097,152 bytes); with 50,000 pages of
  // 4096 bytes that is 204,800,000 + 2,097,152 = 206,897,152 bytes. Soft and hard limits are both
  // lowered, and an unprivileged process cannot raise the hard one again.
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
  rlimit limit{room, room};
  CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
  // load must report failure, register nothing and leave the thread count unchanged.
  CHECK(!host.plugin.load());
  CHECK(registered(host).empty());
  CHECK_EQ(thread_count(), before);
  // OBS unloads a module whose load failed; nothing of it is left running.
  CHECK_EQ(dlclose(host.plugin.handle), 0);
}

// A sender's webcam stream (started beside this host in the same namespace, 1280 x 720 to
// 127.0.0.1) reaches the webcam source as NV12 pictures of the sender's test pattern.
void scenario_webcam_source_shows_frames() {
  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  const auto* webcam = type_of(host, "kq_streamer_webcam");
  CHECK(webcam != nullptr);
  if (webcam == nullptr) return;
  kq::obs::Data settings;
  webcam->info.get_defaults(&settings);
  kq::obs::Source cam{"cam", {}, {}, {}};
  // Created with the type's defaults only, so the stream must reach the webcam source without any
  // chosen sender.
  void* data = webcam->info.create(&settings, &cam);

  std::size_t pictures = 0;
  kq::obs::SourceFrame2 last{};
  std::vector<std::uint8_t> luma;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // Polls every 100 ms for up to 40 s. The count starts over each time because the plug-in keeps
  // appending, and last and luma end as the newest non-null picture, read under the mutex the fake
  // writes under.
  while (pictures < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(host.obs->mutex);
    pictures = 0;
    for (std::size_t i = 0; i < cam.frames.size(); ++i) {
      if (cam.null_frames[i]) continue;
      ++pictures;
      last = cam.frames[i];
      luma = cam.plane0[i];
    }
  }
  CHECK(pictures >= 5);
  if (pictures > 0) {
    CHECK_EQ(last.width, 1280u);
    CHECK_EQ(last.height, 720u);
    CHECK_EQ(static_cast<int>(last.format), static_cast<int>(kq::obs::VIDEO_FORMAT_NV12));
    // The pattern's quadrants in BT.709 limited-range luma: red 63, green 173, blue 32, white 235.
    auto near = [&](std::uint32_t x, std::uint32_t y, int expected) {
      // Index of the luma byte at column x, row y: (320, 180) with a line size of 1280 is 180 ×
      // 1280 + 320 = 230,720. A sample passes within 12 of the expected value.
      const std::size_t at = std::size_t{y} * last.linesize[0] + x;
      return at < luma.size() && std::abs(static_cast<int>(luma[at]) - expected) <= 12;
    };
    // The four points are the quadrant centres of 1280 × 720: x 320 and 960, y 180 and 540.
    CHECK(near(320, 180, 63));
    CHECK(near(960, 180, 173));
    CHECK(near(320, 540, 32));
    CHECK(near(960, 540, 235));
  }
  webcam->info.destroy(data);
  host.plugin.unload();
}

#ifdef KQ_WITH_MEDIA_SENDER
std::vector<std::uint8_t> read_bytes(const char* path) {
  // A null path becomes an empty name, which fails to open and gives an empty vector.
  std::ifstream in(path != nullptr ? path : "", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

unsigned sample_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  // Little-endian 16-bit sample number index: bytes 0x58, 0x02 give 600.
  return bytes[2 * index] | (bytes[2 * index + 1] << 8);
}

// The sender application's media sender streams an HDR HEVC key frame (KQ_HDR_STREAM, made by
// the test with the ffmpeg tool) to this computer; the plug-in must hand it to both video sources
// as P010 with Rec.2100 PQ parameters, with the PQ transfer only where auto_hdr is on, and with
// the picture the ffmpeg tool decodes (KQ_HDR_ORACLE: yuv420p10le, KQ_HDR_WIDTH x KQ_HDR_HEIGHT).
void scenario_hdr_hevc_from_the_media_sender() {
  const std::vector<std::uint8_t> stream = read_bytes(std::getenv("KQ_HDR_STREAM"));
  const std::vector<std::uint8_t> oracle = read_bytes(std::getenv("KQ_HDR_ORACLE"));
  const std::uint32_t width = static_cast<std::uint32_t>(std::atoi(std::getenv("KQ_HDR_WIDTH")));
  const std::uint32_t height = static_cast<std::uint32_t>(std::atoi(std::getenv("KQ_HDR_HEIGHT")));
  // Chroma planes are half size, rounded up: width 1921 gives 961 columns.
  const std::uint32_t chroma_rows = (height + 1) / 2;
  const std::uint32_t chroma_width = (width + 1) / 2;
  CHECK(!stream.empty());
  // The oracle is planar yuv420p10le with two bytes per sample: luma, then separate U and V
  // planes. For 64 × 32 that is 2 × (2048 + 2 × 32 × 16) = 6144 bytes.
  CHECK_EQ(oracle.size(), std::size_t{2} * (width * height + 2 * chroma_width * chroma_rows));
  if (stream.empty() || oracle.size() != std::size_t{2} * (width * height + 2 * chroma_width * chroma_rows)) return;

  Host host = start_host(KQ_FAKE_OBS_DIR, true);
  CHECK(host.plugin.load());
  const auto* video = type_of(host, "kq_streamer_video");
  kq::obs::Data hdr_on, hdr_off;
  // The two video sources differ only in auto_hdr, so the transfer check below can tell them
  // apart.
  hdr_on.values["auto_hdr"] = true;
  hdr_off.values["auto_hdr"] = false;
  kq::obs::Source on{"on", {}, {}, {}}, off{"off", {}, {}, {}};
  void* on_data = video->info.create(&hdr_on, &on);
  void* off_data = video->info.create(&hdr_off, &off);

  auto socket = kq::UdpSocket::bind(kq::SocketAddress{kq::IpAddress::loopback_v4(), 0});
  CHECK(socket.ok());
  if (!socket.ok()) return;
  kq::MediaSenderOptions options;
  options.log = [](const std::string& line) { std::fprintf(stderr, "sender: %s\n", line.c_str()); };
  kq::MediaSender sender(std::move(socket).value(), options);
  const std::vector<kq::SocketAddress> targets = {kq::SocketAddress{kq::IpAddress::loopback_v4(), 47922}};

  // The same key frame again and again (the plug-in's listeners may still be starting, and a
  // decoder may hold its first picture back), until both sources have a picture or 15 s pass.
  auto picture_index = [&](kq::obs::Source& source) -> int {
    // The first frame that is neither null nor BGRA counts as the decoded picture; -1 while there
    // is none. Always called under the mutex.
    for (std::size_t i = 0; i < source.frames.size(); ++i) {
      if (!source.null_frames[i] && source.frames[i].format != kq::obs::VIDEO_FORMAT_BGRA) return static_cast<int>(i);
    }
    return -1;
  };
  bool both = false;
  // At most 300 rounds of 50 ms, the 15 s named above. Timestamps step by 16,667 µs, about 60 per
  // second, and frame numbers count from 1.
  for (std::uint32_t n = 1; n <= 300 && !both; ++n) {
    kq::EncodedFrame frame;
    frame.payload = stream;
    frame.timestamp_us = 16'667ull * n;
    frame.frame_no = n;
    // Width and height are cut to 16 bits for the frame fields.
    frame.width = static_cast<std::uint16_t>(width);
    frame.height = static_cast<std::uint16_t>(height);
    frame.codec = 0;
    frame.flags = 1 | 2;  // key frame, HDR
    sender.send(frame, targets);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(host.obs->mutex);
    both = picture_index(on) >= 0 && picture_index(off) >= 0;
  }
  CHECK(both);
  if (both) {
    std::lock_guard<std::mutex> lock(host.obs->mutex);
    for (kq::obs::Source* source : {&on, &off}) {
      const std::size_t i = static_cast<std::size_t>(picture_index(*source));
      const kq::obs::SourceFrame2& f = source->frames[i];
      CHECK_EQ(static_cast<int>(f.format), static_cast<int>(kq::obs::VIDEO_FORMAT_P010));
      CHECK_EQ(f.width, width);
      CHECK_EQ(f.height, height);
      // P010 keeps two bytes per sample: luma rows hold width samples, and chroma rows hold width
      // / 2 U,V pairs, also 2 × width bytes.
      CHECK_EQ(f.linesize[0], 2 * width);
      CHECK_EQ(f.linesize[1], 2 * width);
      CHECK_EQ(static_cast<int>(f.range), static_cast<int>(kq::obs::VIDEO_RANGE_PARTIAL));
      // color_matrix[0] holds the colour space the plug-in passed to
      // video_format_get_parameters_for_format, because the library's version writes it there.
      CHECK_EQ(f.color_matrix[0], static_cast<float>(kq::obs::VIDEO_CS_2100_PQ));
      CHECK_EQ(static_cast<int>(f.trc),
               static_cast<int>(source == &on ? kq::obs::VIDEO_TRC_PQ : kq::obs::VIDEO_TRC_DEFAULT));
      // Luma: the tool's 10-bit samples in the top bits; chroma: U and V interleaved.
      const std::vector<std::uint8_t>& y = source->plane0[i];
      const std::vector<std::uint8_t>& uv = source->plane1[i];
      CHECK_EQ(y.size(), std::size_t{2} * width * height);
      CHECK_EQ(uv.size(), std::size_t{2} * width * chroma_rows);
      // Sizes that differ skip the sample comparison, which would otherwise read past the planes.
      if (y.size() != std::size_t{2} * width * height || uv.size() != std::size_t{2} * width * chroma_rows) continue;
      std::size_t wrong = 0, bright = 0;
      for (std::size_t k = 0; k < std::size_t{width} * height; ++k) {
        // P010 keeps 10-bit values in the top bits, so each oracle sample is shifted left by 6:
        // 600 becomes 38,400.
        wrong += sample_at(y, k) != (sample_at(oracle, k) << 6);
        bright += sample_at(oracle, k) > 600;
      }
      // Sample offsets of the oracle's U and V planes: U right after luma, V right after U.
      const std::size_t u0 = std::size_t{width} * height, v0 = u0 + std::size_t{chroma_width} * chroma_rows;
      for (std::size_t r = 0; r < chroma_rows; ++r) {
        for (std::size_t x = 0; x < width / 2; ++x) {
          // Row r of the interleaved plane holds width samples, U at 2x and V at 2x + 1, taken
          // from column x of the oracle's U and V rows.
          wrong += sample_at(uv, r * width + 2 * x) != (sample_at(oracle, u0 + r * chroma_width + x) << 6);
          wrong += sample_at(uv, r * width + 2 * x + 1) != (sample_at(oracle, v0 + r * chroma_width + x) << 6);
        }
      }
      CHECK_EQ(wrong, std::size_t{0});
      CHECK(bright > 0);  // the picture is not flat: PQ highlights above 10-bit 600
      if (wrong != 0) std::fprintf(stderr, "%s: %zu samples differ from the tool's\n", source->name.c_str(), wrong);
    }
  }
  video->info.destroy(on_data);
  video->info.destroy(off_data);
  host.plugin.unload();
}
#endif

const std::map<std::string, std::function<void()>>& scenarios() {
  // Built once on first use; std::map keeps the names sorted, so the usage list prints them
  // alphabetically.
  static const std::map<std::string, std::function<void()>> table = {
      {"load_registers_three_types", scenario_load_registers_three_types},
      {"missing_required_function", scenario_missing_required_function},
      {"load_without_frontend", scenario_load_without_frontend},
      {"second_load_starts_no_threads", scenario_second_load_starts_no_threads},
      {"unload_ends_threads_and_load_after_unload", scenario_unload_ends_threads_and_load_after_unload},
      {"unload_without_load", scenario_unload_without_load},
      {"audio_source_lifecycle", scenario_audio_source_lifecycle},
      {"discovery_fills_the_property_pages", scenario_discovery_fills_the_property_pages},
      {"control_client_presents_this_computers_pairing", scenario_control_client_presents_this_computers_pairing},
      {"pairing_found_in_the_kqs_data_folder", scenario_pairing_found_in_the_kqs_data_folder},
      {"thread_that_cannot_start_fails_the_load", scenario_thread_that_cannot_start_fails_the_load},
      {"statistics_reach_the_chosen_sender", scenario_statistics_reach_the_chosen_sender},
      {"remote_command_flood_is_paced", scenario_remote_command_flood_is_paced},
      {"webcam_source_shows_frames", scenario_webcam_source_shows_frames},
#ifdef KQ_WITH_MEDIA_SENDER
      {"hdr_hevc_from_the_media_sender", scenario_hdr_hevc_from_the_media_sender},
#endif
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly one known scenario name prints the usage with every name and exits with
  // 2.
  if (argc != 2 || scenarios().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: kq_obs_fake_host <scenario>\nscenarios:\n");
    for (const auto& [name, fn] : scenarios()) std::fprintf(stderr, "  %s\n", name.c_str());
    return 2;
  }
  // Runs the one scenario; one that returned early still counts the checks it failed.
  scenarios().at(argv[1])();
  if (g_failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
