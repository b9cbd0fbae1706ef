// Time per grab of the Linux capture back-ends at 1920 x 1080 (and 2560 x 1440), on an Xvfb
// this program starts: the screen through MIT-SHM (reusing the kept picture's storage) and one
// window (a fresh copy per picture). The frame budget at 60 fps is 16.7 ms, at 120 fps 8.3 ms.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "video/monitor_capture.h"
#include "video/window_capture.h"

extern char** environ;

namespace {

struct Server {
  pid_t pid = 0;
  std::string display;
  Server(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-terminate"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    close(fds[1]);
    char ch;
    std::string number;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    close(fds[0]);
    display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

template <class F, class P>
double median_ms(int rounds, F&& once, P&& prepare) {
  std::vector<double> times;
  once();  // warm-up
  for (int i = 0; i < rounds; ++i) {
    prepare();  // not timed
    const auto start = std::chrono::steady_clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double median_ms(int rounds, F&& once) {
  return median_ms(rounds, once, [] {});
}

void run(int width, int height) {
  Server server(width, height);
  xcb_connection_t* c = xcb_connect(server.display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto device = kq::create_gpu_device();
  if (!device) {
    std::printf("no display: %s\n", device.error_text().c_str());
    return;
  }
  auto monitor = kq::open_monitor_capture(*device, 0, false);
  kq::Picture kept;
  // The screen is read only after a drawing: one pixel changes before each timed grab.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  std::uint32_t colour = 0;
  const double screen_ms = median_ms(200, [&] { (void)(*monitor)->grab(kept); }, [&] {
    colour = (colour + 0x010203u) & 0xFFFFFFu;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_point_t point{10, 10};
    xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, window, gc, 1, &point);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  });
  const double still_ms = median_ms(200, [&] { (void)(*monitor)->grab(kept); });
  auto capture = kq::start_window_capture(*device, window, 60);
  kq::Picture picture;
  const double window_ms = median_ms(200, [&] { (void)(*capture)->newest_picture(picture); });
  std::printf("%d x %d  screen grab %.2f ms   still screen %.2f ms   window grab %.2f ms   (median of 200)\n",
              width, height, screen_ms, still_ms, window_ms);
  xcb_disconnect(c);
}

}  // namespace

int main() {
  run(1920, 1080);
  run(2560, 1440);
  return 0;
}
