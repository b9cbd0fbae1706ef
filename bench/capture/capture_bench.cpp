// Time per grab of the Linux capture back-ends at 1920 x 1080 (and 2560 x 1440), on an Xvfb
// this program starts: the screen through MIT-SHM (the picture borrows the shared memory) and one
// window (a fresh copy per picture). The frame budget at 60 fps is 16.7 ms, at 120 fps 8.3 ms.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/monitor_capture.h"
#include "capture/window_capture.h"
#include "xvfb_test_support.h"

namespace {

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
  const kq::testing_support::PrivateXvfb server(
      std::to_string(width) + "x" + std::to_string(height) + "x24", {"-terminate"});
  if (server.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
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
  // The screen is read only after a drawing, and then only the rows drawn on: the whole screen
  // (a game) or one pixel changes before each timed grab.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  std::uint32_t colour = 0;
  const auto draw = [&](xcb_rectangle_t area) {
    colour = (colour + 0x010203u) & 0xFFFFFFu;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c, window, gc, 1, &area);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  const auto w16 = static_cast<std::uint16_t>(width);
  const auto h16 = static_cast<std::uint16_t>(height);
  const double screen_ms = median_ms(200, [&] { (void)(*monitor)->grab(kept); },
                                     [&] { draw({0, 0, w16, h16}); });
  const double pixel_ms = median_ms(200, [&] { (void)(*monitor)->grab(kept); },
                                    [&] { draw({10, 10, 1, 1}); });
  const double still_ms = median_ms(200, [&] { (void)(*monitor)->grab(kept); });
  auto capture = kq::start_window_capture(*device, window, 60);
  kq::Picture picture;
  const double window_ms = median_ms(200, [&] { (void)(*capture)->newest_picture(picture); });
  std::printf("%d x %d  screen grab %.2f ms   one pixel drawn %.2f ms   still screen %.2f ms   "
              "window grab %.2f ms   (median of 200)\n",
              width, height, screen_ms, pixel_ms, still_ms, window_ms);
  xcb_disconnect(c);
}

}  // namespace

int main() {
  run(1920, 1080);
  run(2560, 1440);
  return 0;
}
