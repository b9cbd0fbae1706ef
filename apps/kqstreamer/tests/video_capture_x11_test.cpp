// The Linux capture back-ends against a private X server (Xvfb) that each test starts: a known
// pattern on the screen comes back with the right pixels, RandR monitors pick the area, a test
// window is listed and captured, and Ctrl+Shift+P typed through XTest toggles privacy once.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_test_support.h"
#include "capture/monitor_capture.h"
#include "privacy/privacy_hotkey.h"
#include "capture/window_capture.h"
#include "session/video_pipeline.h"
#include "session/video_platform.h"
#include "session/video_session.h"
#include "capture/window_list.h"
#include "capture/x11_device_linux.h"

namespace kq {
namespace {

// Starts a new Xvfb for each test, draws a known pattern into windows and checks that the Linux
// capture back-ends return it. XvfbTest owns the server and one xcb connection: make_window,
// paint, set_property and atom send requests on it, and sync waits for a round trip so the server
// has finished them before a capture reads the screen. pattern_pixel gives each pixel a value from
// its coordinates and a salt, so expect_pattern can tell both which area a picture shows and which
// drawing. The later tests put the real platform under VideoPipeline with a recording encoder, and
// the last runs a whole session and decodes it with ffmpeg.
constexpr std::uint16_t kScreenW = 640;
constexpr std::uint16_t kScreenH = 480;

// A pattern that tells every pixel apart: blue, green, red from the coordinates.
std::uint32_t pattern_pixel(int x, int y, int salt = 0) {
  // Each channel is masked to 8 bits; for example x=1, y=2, salt=0 gives blue 3, green 10, red 3,
  // or 0x030A03. Two salts less than 256 apart differ in blue at every pixel, so a stale pixel
  // cannot pass as new.
  const std::uint32_t b = static_cast<std::uint32_t>(x * 3 + salt) & 0xFF;
  const std::uint32_t g = static_cast<std::uint32_t>(y * 5 + x / 7) & 0xFF;
  const std::uint32_t r = static_cast<std::uint32_t>((x ^ y) + salt * 11) & 0xFF;
  return b | (g << 8) | (r << 16);
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // The screen is 640x480 at depth 24, matching kScreenW and kScreenH.
    xvfb_ = std::make_unique<testing_support::PrivateXvfb>(
        std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
        // The server ends with its last client, even when this test process dies.
        std::vector<std::string>{"-terminate"});
    // An empty display means the server never came up.
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not report its display";
    display_ = xvfb_->display();
    // Anything that opens a connection from DISPLAY reaches this private server and not the
    // user's.
    setenv("DISPLAY", display_.c_str(), 1);
    c_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    // Xvfb here has one screen, the first in the setup.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }

  void TearDown() override {
    // The connection closes first, so the server, started with -terminate, sees its client leave
    // before it is stopped.
    if (c_ != nullptr) xcb_disconnect(c_);
    xvfb_.reset();
  }

  xcb_window_t make_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                           bool override_redirect) {
    const xcb_window_t window = xcb_generate_id(c_);
    // X takes the values in ascending mask-bit order: the background pixel first, then
    // override-redirect.
    const std::uint32_t values[] = {screen_->black_pixel, override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    xcb_flush(c_);
    return window;
  }

  // Draws the pattern into a window (its own coordinates) and waits until the server has done it.
  void paint(xcb_window_t window, std::uint16_t w, std::uint16_t h, int salt) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, window, 0, nullptr);
    std::vector<std::uint32_t> row(w);
    for (std::uint16_t y = 0; y < h; ++y) {
      for (std::uint16_t x = 0; x < w; ++x) row[x] = pattern_pixel(x, y, salt);
      // One row per request keeps each put-image small. Depth 24 in Z format uses 4 bytes per
      // pixel, so the top byte of each uint32 is padding.
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, 1, 0, static_cast<std::int16_t>(y),
                    0, 24, static_cast<std::uint32_t>(w * 4),
                    reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    xcb_free_gc(c_, gc);
    sync();
  }

  // A request with a reply is a round trip: once the reply arrives, every earlier request on the
  // connection has been processed.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  void set_property(xcb_window_t window, const char* name, const char* type, std::uint8_t format,
                    const void* data, std::uint32_t count) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), format, count,
                        data);
    sync();
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    EXPECT_NE(reply, nullptr) << "X connection lost";
    // A lost connection yields XCB_ATOM_NONE after the failure is recorded.
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }

  // The bytes of a captured picture: its own pixels, or the shared memory the monitor capture
  // lends it.
  static const std::uint8_t* bytes_of(const Picture& picture) {
    if (picture.pixels) return picture.pixels->data();
    // The monitor capture lends a shared-memory segment through native instead of owning pixels.
    return picture.native ? static_cast<const ShmSegment*>(picture.native.get())->data() : nullptr;
  }
  static std::size_t size_of(const Picture& picture) {
    if (picture.pixels) return picture.pixels->size();
    return picture.native ? static_cast<const ShmSegment*>(picture.native.get())->size() : 0;
  }

  // Compares a captured BGRA picture with the pattern (offset by ox, oy). Pixels of its own are
  // opaque; the X server's shared memory has a padding byte where alpha would be.
  static void expect_pattern(const Picture& picture, int ox, int oy, int salt) {
    ASSERT_NE(bytes_of(picture), nullptr);
    ASSERT_EQ(picture.format, PixelFormat::Bgra8);
    // Rows are tightly packed, 4 bytes per pixel.
    ASSERT_EQ(picture.stride, picture.width * 4);
    ASSERT_GE(size_of(picture), std::size_t{picture.stride} * picture.height);
    // Alpha is checked only for a picture's own pixels; shared memory leaves padding there.
    const bool opaque = picture.pixels != nullptr;
    int wrong = 0;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      for (std::uint32_t x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = bytes_of(picture) + y * picture.stride + x * 4;
        const std::uint32_t want = pattern_pixel(static_cast<int>(x) + ox, static_cast<int>(y) + oy, salt);
        const std::uint32_t got = p[0] | (p[1] << 8) | (p[2] << 16);
        if (got != want || (opaque && p[3] != 0xFF)) {
          // Only the first three wrong pixels are described, so a wholly wrong picture does not
          // flood the log.
          if (++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y << " got " << std::hex << got
                                          << " want " << want << " alpha " << int{p[3]};
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  std::unique_ptr<testing_support::PrivateXvfb> xvfb_;
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

TEST_F(XvfbTest, MonitorCaptureReturnsThePatternOnTheScreen) {
  // An override-redirect window over the whole screen, so what the capture reads is exactly the
  // painted pattern.
  const xcb_window_t cover = make_window(0, 0, kScreenW, kScreenH, true);
  paint(cover, kScreenW, kScreenH, 0);
  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok()) << device.error_text();
  // A monitor index that does not exist captures the first monitor (here the whole screen).
  auto capture = open_monitor_capture(*device, 5, true);
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  EXPECT_EQ((*capture)->size(), (PictureSize{kScreenW, kScreenH}));
  EXPECT_FALSE((*capture)->hdr());  // always SDR, even when asked for HDR
  Picture kept;
  ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
  EXPECT_EQ(kept.width, kScreenW);
  EXPECT_EQ(kept.height, kScreenH);
  expect_pattern(kept, 0, 0, 0);

  // A changed screen is seen by the next grab, into the same storage.
  paint(cover, kScreenW, kScreenH, 9);
  // With kept as the only holder of its storage, the next grab writes into the same bytes.
  const std::uint8_t* storage = bytes_of(kept);
  ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
  EXPECT_EQ(bytes_of(kept), storage);
  expect_pattern(kept, 0, 0, 9);

  // A picture someone still holds is never read into: the next grabs go elsewhere (into a
  // copy once every shared segment is held), and each held picture keeps what it showed.
  std::vector<Picture> held;
  // kMaxSegments + 2 rounds hold more pictures than there are shared segments, so at least one
  // grab has to fall back to a copy.
  for (int salt = 10; salt < 10 + static_cast<int>(ShmSegmentPool::kMaxSegments) + 2; ++salt) {
    // The copy in held keeps that picture's storage in use, so the next grab cannot write into it.
    held.push_back(kept);
    paint(cover, kScreenW, kScreenH, salt);
    ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
    expect_pattern(kept, 0, 0, salt);
  }
  // The first held picture showed salt 9 and each later one salt 9 + i; none may have been
  // overwritten.
  expect_pattern(held.front(), 0, 0, 9);
  for (std::size_t i = 1; i < held.size(); ++i) expect_pattern(held[i], 0, 0, 9 + static_cast<int>(i));
}

// The screen is read only when something was drawn since the last read; a still screen leaves
// the kept picture as it is, and a drawing anywhere on the monitor, even a small one in a
// child window, is seen by the next grab.
TEST_F(XvfbTest, MonitorCaptureReadsTheScreenOnlyAfterADrawing) {
  const xcb_window_t cover = make_window(0, 0, kScreenW, kScreenH, true);
  paint(cover, kScreenW, kScreenH, 2);
  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok()) << device.error_text();
  auto capture = open_monitor_capture(*device, 0, false);
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  Picture kept;
  ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
  // A read gives the picture a non-zero serial.
  EXPECT_NE(kept.serial, 0u);
  // The server reports the whole screen once when the watch begins: one read more at most.
  if ((*capture)->grab(kept) == MonitorCapture::Grab::New) expect_pattern(kept, 0, 0, 2);
  const std::uint64_t first = kept.serial;
  // With nothing drawn, both grabs leave kept and its serial alone.
  EXPECT_EQ((*capture)->grab(kept), MonitorCapture::Grab::Unchanged);
  EXPECT_EQ((*capture)->grab(kept), MonitorCapture::Grab::Unchanged);
  EXPECT_EQ(kept.serial, first);

  // A 3 x 2 child at (5, 7) touches screen rows 7 and 8 only.
  const xcb_window_t corner = make_window(5, 7, 3, 2, true);
  paint(corner, 3, 2, 4);
  ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
  EXPECT_NE(kept.serial, first);
  const std::uint8_t* p = bytes_of(kept) + 7 * kept.stride + 5 * 4;
  // The child paints its own coordinates, so screen pixel (5, 7) shows pattern pixel (0, 0) with
  // salt 4.
  EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16), pattern_pixel(0, 0, 4));
  // Only the rows drawn on were read again; the rest is still the earlier picture's.
  EXPECT_EQ(kept.base_serial, first);
  // The changed band must include rows 7 and 8 and stay narrower than half the screen, so it was
  // not a full read.
  EXPECT_LE(kept.changed_top, 7u);
  EXPECT_GE(kept.changed_bottom, 9u);
  EXPECT_LT(kept.changed_bottom - kept.changed_top, kScreenH / 2);
  const std::uint8_t* far = bytes_of(kept) + 100 * kept.stride + 100 * 4;
  // Outside the band, the salt-2 drawing is still there.
  EXPECT_EQ(far[0] | (far[1] << 8) | (far[2] << 16), pattern_pixel(100, 100, 2));
  EXPECT_EQ((*capture)->grab(kept), MonitorCapture::Grab::Unchanged);

  // A kept picture that is not the capture's last one is always read anew.
  Picture other;
  // A fresh picture is not the capture's last one, so even a still screen gives New.
  EXPECT_EQ((*capture)->grab(other), MonitorCapture::Grab::New);
  paint(cover, kScreenW, kScreenH, 6);
  ASSERT_EQ((*capture)->grab(other), MonitorCapture::Grab::New);
  const std::uint8_t* q = bytes_of(other) + 100 * other.stride + 100 * 4;
  EXPECT_EQ(q[0] | (q[1] << 8) | (q[2] << 16), pattern_pixel(100, 100, 6));
}

TEST_F(XvfbTest, MonitorIndexPicksTheRandrMonitor) {
  const xcb_window_t cover = make_window(0, 0, kScreenW, kScreenH, true);
  paint(cover, kScreenW, kScreenH, 3);
  // The RandR version is agreed first; the monitor requests below depend on 1.5.
  std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  // Two monitors side by side, 400 and 240 pixels wide.
  const struct { const char* name; std::int16_t x; std::uint16_t w; } monitors[] = {
      {"LEFT", 0, 400}, {"RIGHT", 400, 240}};
  for (const auto& m : monitors) {
    // SetMonitor written by hand: libxcb's generated request gets its length wrong.
    std::uint8_t request[32] = {};
    const std::uint32_t root = screen_->root, name = atom(m.name), millimetres = 100;
    const std::int16_t y = 0;
    const std::uint16_t height = kScreenH;
    std::memcpy(request + 4, &root, 4);
    std::memcpy(request + 8, &name, 4);
    std::memcpy(request + 16, &m.x, 2);
    std::memcpy(request + 18, &y, 2);
    std::memcpy(request + 20, &m.w, 2);
    std::memcpy(request + 22, &height, 2);
    std::memcpy(request + 24, &millimetres, 4);
    std::memcpy(request + 28, &millimetres, 4);
    // xcb_send_request needs two writable iovec slots before the first part, so there are three
    // slots and the request is sent from parts + 2.
    iovec parts[3];
    parts[2].iov_base = request;
    parts[2].iov_len = sizeof request;
    // One part, the RandR extension, the SetMonitor opcode, and a request that has no reply.
    xcb_protocol_request_t protocol = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    const xcb_void_cookie_t cookie = {
        xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    // A checked request returns its error here rather than as an event.
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    if (error != nullptr) {
      std::free(error);
      GTEST_SKIP() << "this X server cannot define RandR monitors";
    }
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
  }
  auto* reply = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), nullptr);
  ASSERT_NE(reply, nullptr);
  // Where our two monitors are in the server's list.
  int right_index = -1, index = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
       xcb_randr_monitor_info_next(&it), ++index) {
    // The server may list monitors in any order, so the right one is found by its geometry.
    if (it.data->x == 400 && it.data->width == 240) right_index = index;
  }
  std::free(reply);
  ASSERT_GE(right_index, 0);

  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok());
  auto capture = open_monitor_capture(*device, static_cast<std::uint64_t>(right_index), false);
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ((*capture)->size(), (PictureSize{240, kScreenH}));
  Picture kept;
  ASSERT_EQ((*capture)->grab(kept), MonitorCapture::Grab::New);
  // The picture starts at screen x = 400, so the expected pattern is offset by 400.
  expect_pattern(kept, 400, 0, 3);
}

TEST_F(XvfbTest, TestWindowIsListedAndCaptured) {
  const std::uint16_t w = 200, h = 120;
  // Neither window is override-redirect, so both behave as managed clients listed through
  // _NET_CLIENT_LIST.
  const xcb_window_t window = make_window(50, 70, w, h, false);
  const xcb_window_t hidden = make_window(300, 300, 40, 40, false);
  const std::string title = "Juego de prueba ✓";
  set_property(window, "_NET_WM_NAME", "UTF8_STRING", 8, title.data(),
               static_cast<std::uint32_t>(title.size()));
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  set_property(window, "_NET_WM_PID", "CARDINAL", 32, &pid, 1);
  set_property(hidden, "WM_NAME", "STRING", 8, "Oculta", 6);
  const xcb_atom_t hidden_state = atom("_NET_WM_STATE_HIDDEN");
  // _NET_WM_STATE_HIDDEN marks this window as minimised.
  set_property(hidden, "_NET_WM_STATE", "ATOM", 32, &hidden_state, 1);
  const xcb_window_t own = make_window(0, 0, 10, 10, false);
  // A window titled like the application, which must be left out.
  set_property(own, "WM_NAME", "STRING", 8, "KQ Streamer", 11);
  const std::uint32_t clients[] = {window, hidden, own};
  // The client list names all three windows, and only the first should be offered.
  set_property(screen_->root, "_NET_CLIENT_LIST", "WINDOW", 32, clients, 3);
  paint(window, w, h, 5);

  const std::vector<WindowInfo> list = list_capture_windows();
  ASSERT_EQ(list.size(), 1u) << "minimised and own windows are left out";
  EXPECT_EQ(list[0].hwnd, window);
  EXPECT_EQ(list[0].title, title);
  EXPECT_EQ(list[0].pid, pid);
  EXPECT_EQ(list[0].exe, "kqstreamer_tests");
  EXPECT_FALSE(list[0].is_game);
  // An empty exe with part of the title in another letter case still finds the window.
  const auto target = find_target_window("", "JUEGO DE");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->hwnd, window);

  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok());
  auto capture = start_window_capture(*device, target->hwnd, 60);
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  Picture picture;
  ASSERT_TRUE((*capture)->newest_picture(picture));
  EXPECT_EQ(picture.width, w);
  EXPECT_EQ(picture.height, h);
  expect_pattern(picture, 0, 0, 5);
  EXPECT_FALSE((*capture)->closed());

  // The picture handed out is a copy: a new frame does not change it.
  const auto first = picture.pixels;
  paint(window, w, h, 6);
  Picture second;
  ASSERT_TRUE((*capture)->newest_picture(second));
  expect_pattern(second, 0, 0, 6);
  Picture again;
  // A picture rebuilt on the old buffer must still show salt 5 after salt 6 was painted.
  again.width = picture.width;
  again.height = picture.height;
  again.stride = picture.stride;
  again.pixels = first;
  expect_pattern(again, 0, 0, 5);

  // Unmapped (minimised): the last picture stays. Destroyed: closed.
  xcb_unmap_window(c_, window);
  sync();
  Picture kept;
  ASSERT_TRUE((*capture)->newest_picture(kept));
  expect_pattern(kept, 0, 0, 6);
  xcb_destroy_window(c_, window);
  sync();
  EXPECT_TRUE((*capture)->closed());
  // Even closed, the capture still hands out its last picture.
  EXPECT_TRUE((*capture)->newest_picture(kept));
}

TEST_F(XvfbTest, WithoutAClientListTheMappedTopLevelWindowsAreListed) {
  const xcb_window_t a = make_window(10, 10, 50, 50, false);
  const xcb_window_t b = make_window(100, 10, 50, 50, false);
  // A mapped top-level window without WM_NAME is not listed.
  make_window(200, 10, 50, 50, false);  // no title: left out
  set_property(a, "WM_NAME", "STRING", 8, "zeta", 4);
  // The title bytes are Latin-1 and come back converted to UTF-8.
  set_property(b, "WM_NAME", "STRING", 8, "Alfa \xE9", 6);  // Latin-1
  const std::vector<WindowInfo> list = list_capture_windows();
  ASSERT_EQ(list.size(), 2u);
  // Alfa was created after zeta but comes first, so the list is ordered by title, not by creation.
  EXPECT_EQ(list[0].title, "Alfa \xC3\xA9");
  EXPECT_EQ(list[1].title, "zeta");
  // Without _NET_WM_PID there is no process to name an executable from.
  EXPECT_EQ(list[0].exe, "");
  const std::string json = to_json_compact(window_list_json(list));
  EXPECT_NE(json.find("\"hwnd\":" + std::to_string(b)), std::string::npos);
  // Starting a capture on a window id the server does not have is refused.
  EXPECT_FALSE(start_window_capture(*create_gpu_device(), 0x7FFFFFF, 60).ok());
}

TEST_F(XvfbTest, CtrlShiftPThroughXTestTogglesPrivacyOnce) {
  // Looks through the server's keyboard mapping for a keysym and returns its keycode, or 0 when no
  // key carries it.
  auto keycode = [&](std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    xcb_keycode_t found = 0;
    for (int k = 0; k < count && found == 0; ++k) {
      for (int s = 0; s < reply->keysyms_per_keycode; ++s) {
        if (syms[k * reply->keysyms_per_keycode + s] == keysym) {
          found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        }
      }
    }
    std::free(reply);
    return found;
  };
  const xcb_keycode_t ctrl = keycode(0xFFE3), shift = keycode(0xFFE1), p = keycode(0x70);
  ASSERT_NE(ctrl, 0);
  ASSERT_NE(shift, 0);
  ASSERT_NE(p, 0);
  // Each fake key event is followed by sync, so the server has applied it before the next step.
  auto key = [&](xcb_keycode_t code, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    sync();
  };

  std::atomic<bool> running{true};
  std::atomic<int> toggles{0};
  std::atomic<bool> privacy{false};
  std::vector<std::string> lines;  // written by the poller only, read after the join
  PrivacyHotkeyEnv env;
  env.flip_privacy = [&] {
    ++toggles;
    privacy = !privacy;
    return privacy.load();
  };
  env.log = [&](const std::string& line) { lines.push_back(line); };
  auto keyboard = open_chord_keyboard();
  // The poller keeps reading the chord until running is cleared, and calls privacy_chord_pressed
  // when the chord is reported.
  std::thread poller([&] {
    run_privacy_hotkey(*keyboard, [&] { return running.load(); },
                       [&] { privacy_chord_pressed(env); });
  });
  using namespace std::chrono_literals;
  // Time for the poller to start before any key goes down.
  std::this_thread::sleep_for(150ms);
  // P first, then Ctrl and Shift: the chord counts when the last key goes down; held for
  // about ten polls, it toggles once.
  key(p, true);
  std::this_thread::sleep_for(80ms);
  key(ctrl, true);
  key(shift, true);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(toggles.load(), 1);
  EXPECT_TRUE(privacy.load());
  // Releasing P and pressing it again toggles again.
  key(p, false);
  std::this_thread::sleep_for(300ms);
  key(p, true);
  std::this_thread::sleep_for(300ms);
  key(p, false);
  key(shift, false);
  key(ctrl, false);
  std::this_thread::sleep_for(150ms);
  // Stopping only after every key is up, so a late poll cannot add a third toggle.
  running = false;
  poller.join();
  EXPECT_EQ(toggles.load(), 2);
  EXPECT_FALSE(privacy.load());
  // Each toggle writes one log line naming the new state.
  EXPECT_EQ(lines, (std::vector<std::string>{"[PRIVACIDAD] Modo privacidad: ACTIVO",
                                             "[PRIVACIDAD] Modo privacidad: DESACTIVADO"}));
}

// The real X11 back-ends under the pipeline, with an encoder that keeps what it is given.
class RecordingEncoder : public VideoEncoder {
 public:
  // Keeps each picture it is given and answers with a three-byte unit, so the pipeline can go on
  // without a real encoder.
  RecordingEncoder(EncoderParams p, std::vector<Picture>& seen) : params_(p), seen_(seen) {}
  const EncoderParams& params() const override { return params_; }
  Result<EncodedUnit> encode(const Picture& picture, std::int64_t, bool, bool, float) override {
    seen_.push_back(picture);
    return EncodedUnit{{0, 0, 1}, true};
  }

 private:
  EncoderParams params_;
  std::vector<Picture>& seen_;
};

// Everything goes to the real X11 platform except encoder creation, which records the parameters
// and hands out a RecordingEncoder.
class X11PlatformWithRecorder : public VideoPlatform {
 public:
  X11PlatformWithRecorder(std::shared_ptr<GpuDevice> device, std::vector<Picture>& seen)
      : real_(make_video_platform(std::move(device))), seen_(seen) {}
  Result<std::unique_ptr<MonitorCapture>> open_monitor(std::uint64_t i, bool hdr) override {
    return real_->open_monitor(i, hdr);
  }
  bool probe_hdr(std::uint64_t i) override { return real_->probe_hdr(i); }
  std::optional<WindowInfo> find_window(std::string_view exe, std::string_view title) override {
    return real_->find_window(exe, title);
  }
  Result<std::unique_ptr<WindowCapture>> open_window(std::uint64_t w, std::uint32_t fps) override {
    return real_->open_window(w, fps);
  }
  Result<std::unique_ptr<VideoEncoder>> create_encoder(const EncoderParams& p) override {
    created.push_back(p);
    return std::unique_ptr<VideoEncoder>(new RecordingEncoder(p, seen_));
  }
  Result<Picture> create_privacy_fallback(PictureSize size) override {
    return real_->create_privacy_fallback(size);
  }
  Result<std::unique_ptr<PrivacyCurtain>> create_privacy_curtain(PictureSize size) override {
    return real_->create_privacy_curtain(size);
  }
  std::vector<EncoderParams> created;

 private:
  std::unique_ptr<VideoPlatform> real_;
  std::vector<Picture>& seen_;
};

// Each refresh_media_targets call counts one tick, the run stops once four ticks have passed, and
// privacy is on for ticks past privacy_from.
class TickHost : public PipelineHost {
 public:
  PipelineSettings base;
  int ticks = 0;
  int privacy_from = 1000;
  std::vector<EncodedFrame> frames;
  std::vector<std::string> logs;
  bool stop_requested() override { return ticks >= 4; }
  PipelineSettings settings() override { return base; }
  void refresh_media_targets() override { ++ticks; }
  bool privacy() override { return ticks > privacy_from; }
  bool take_keyframe_request() override { return false; }
  bool queue_has_room() override { return true; }
  bool send_frame(EncodedFrame frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
  std::uint64_t take_sent_bytes() override { return 0; }
  void publish_stats(const PipelineStats&) override {}
  void report_error(const std::string& text) override { logs.push_back(text); }
  void log(const std::string& line) override { logs.push_back(line); }
};

TEST_F(XvfbTest, PipelineEncodesTheScreenAndThenTheCurtain) {
  const xcb_window_t cover = make_window(0, 0, kScreenW, kScreenH, true);
  paint(cover, kScreenW, kScreenH, 4);
  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok());
  std::vector<Picture> seen;
  X11PlatformWithRecorder platform(*device, seen);
  TickHost host;
  host.base.fps = 120;
  host.privacy_from = 2;  // ticks 3 and 4 show the curtain
  VideoPipeline pipeline(host, platform, system_pacing_clock());
  ASSERT_TRUE(pipeline.run().ok());
  // The only log line is the initial HDR detection reporting SDR.
  EXPECT_EQ(host.logs, std::vector<std::string>{"[HDR AUTO] Detección inicial: SDR (8-bit, sin HDR)"});
  ASSERT_EQ(platform.created.size(), 1u);
  // Source and output sizes both equal the screen, at the host's 120 fps.
  EXPECT_EQ(platform.created[0], (EncoderParams{kScreenW, kScreenH, kScreenW, kScreenH, 120, 40,
                                                kCodecHevc, false}));
  // One picture for each of the four ticks.
  ASSERT_EQ(seen.size(), 4u);
  expect_pattern(seen[0], 0, 0, 4);
  expect_pattern(seen[1], 0, 0, 4);
  // The drawn curtain: opaque, a cyan-tinted border (blue over green over a little red) and a dark
  // background away from the centre and the border.
  ASSERT_TRUE(seen[2].pixels);
  const std::vector<std::uint8_t>& curtain = *seen[2].pixels;
  ASSERT_EQ(curtain.size(), std::size_t{kScreenW} * kScreenH * 4);
  // Every alpha byte is opaque.
  for (std::size_t i = 3; i < curtain.size(); i += 4) ASSERT_EQ(curtain[i], 0xFF);
  // The corner pixel lies on the border: blue above green, and green more than 40 above red.
  EXPECT_GT(curtain[0], curtain[1]);
  EXPECT_GT(curtain[1], curtain[2] + 40);
  // Row 432 (nine tenths of 480), column 12: clear of the border and of the centre.
  const std::size_t dark = (std::size_t{kScreenH} * 9 / 10 * kScreenW + 12) * 4;
  EXPECT_LT(curtain[dark], 60);
  EXPECT_LT(curtain[dark + 2], 30);
  ASSERT_EQ(host.frames.size(), 4u);
  // The last frame is a keyframe marked as privacy.
  EXPECT_EQ(host.frames[3].flags, kFrameKey | kFramePrivacy);
  // Frame numbers start at 1.
  EXPECT_EQ(host.frames[0].frame_no, 1u);
}

TEST_F(XvfbTest, PipelineCapturesTheListedWindow) {
  const xcb_window_t window = make_window(30, 40, 160, 90, false);
  set_property(window, "WM_NAME", "STRING", 8, "Ventana", 7);
  paint(window, 160, 90, 8);
  auto device = create_gpu_device();
  ASSERT_TRUE(device.ok());
  std::vector<Picture> seen;
  X11PlatformWithRecorder platform(*device, seen);
  TickHost host;
  host.base.window_capture = true;
  host.base.target_window_title = "ventana";
  VideoPipeline pipeline(host, platform, system_pacing_clock());
  ASSERT_TRUE(pipeline.run().ok());
  ASSERT_EQ(seen.size(), 4u);
  expect_pattern(seen[0], 0, 0, 8);
  ASSERT_EQ(platform.created.size(), 2u);  // 1920 x 1080 until the first frame, then 160 x 90
  // The second encoder is made for the window's 160-pixel width.
  EXPECT_EQ(platform.created[1].source_width, 160u);
  EXPECT_EQ(host.frames[0].width, 160);
}

// A whole session on this platform: the X screen captured, encoded with the real encoder and
// queued; FFmpeg's decoder (the oracle) must see the colours that were on the screen.
TEST_F(XvfbTest, SessionStreamsTheScreenAsDecodableVideo) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // Two override-redirect halves of the screen, filled solid so the decoded colours are easy to
  // test.
  const xcb_window_t left = make_window(0, 0, kScreenW / 2, kScreenH, true);
  const xcb_window_t right = make_window(kScreenW / 2, 0, kScreenW / 2, kScreenH, true);
  const auto fill = [&](xcb_window_t w, std::uint32_t colour) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, kScreenW, kScreenH};
    xcb_poly_fill_rectangle(c_, w, gc, 1, &all);
    xcb_free_gc(c_, gc);
  };
  fill(left, 0xD02010);   // red
  fill(right, 0x1040E0);  // blue
  sync();

  AppConfig config;
  config.codec = VideoCodec::h264;
  config.fps = 30;
  config.hdr_mode = "auto";
  config.bitrate_mbps = 10;
  StopFlag stop;
  std::mutex lock;
  std::vector<EncodedFrame> received;
  std::thread consumer;
  int ticks = 0;
  std::vector<StreamStats> stats;
  VideoSessionEnv env;
  env.settings = [&] { return config; };
  env.send_targets = [&] {
    if (++ticks >= 45) stop.set();  // about a second and a half
    return std::vector<SocketAddress>{};
  };
  env.publish_stats = [&](const StreamStats& s) { stats.push_back(s); };
  // The consumer thread drains frames until take() gives nothing, taking the lock for each push.
  env.start_media_sender = [&](FrameReceiver r, std::shared_ptr<MediaTargets>, UdpSocket,
                               SentBytes) {
    consumer = std::thread([&lock, &received, r = std::move(r)]() mutable {
      while (auto frame = r.take()) {
        std::lock_guard<std::mutex> g(lock);
        received.push_back(std::move(*frame));
      }
    });
  };
  const Status result = run_video_pipeline(stop, env);
  // The consumer is joined only after the pipeline returns, so every frame is in received before
  // it is read.
  if (consumer.joinable()) consumer.join();
  ASSERT_TRUE(result.ok()) << result.error_text();
  ASSERT_GE(received.size(), 20u);
  EXPECT_EQ(received[0].flags & kFrameKey, kFrameKey);
  EXPECT_EQ(received[0].width, kScreenW);
  // The frames carry codec 1 when H.264 is configured.
  EXPECT_EQ(received[0].codec, 1);
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_GT(received[i].frame_no, received[i - 1].frame_no);
  }
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].codec, "H.264 (AVC)");
  EXPECT_EQ(stats[0].capture_mode, "X11");

  // The process id in the name keeps concurrent runs from sharing files.
  const std::string base = "/tmp/kq_session_" + std::to_string(getpid());
  {
    std::ofstream out(base + ".h264", std::ios::binary);
    for (const auto& f : received) {
      out.write(reinterpret_cast<const char*>(f.payload.data()),
                static_cast<std::streamsize>(f.payload.size()));
    }
  }
  // Only the first frame is decoded, into raw rgb24 at screen size.
  const std::string command = "ffmpeg -loglevel error -y -f h264 -i " + base +
                              ".h264 -frames:v 1 -f rawvideo -pix_fmt rgb24 " + base + ".rgb";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(base + ".rgb", std::ios::binary);
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove((base + ".h264").c_str());
  std::remove((base + ".rgb").c_str());
  ASSERT_EQ(rgb.size(), std::size_t{kScreenW} * kScreenH * 3);
  // A tolerance of 24 per channel absorbs the lossy coding.
  const auto near = [&](int x, int y, int r, int g, int b) {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kScreenW + x) * 3];
    EXPECT_NEAR(p[0], r, 24) << x << "," << y;
    EXPECT_NEAR(p[1], g, 24) << x << "," << y;
    EXPECT_NEAR(p[2], b, 24) << x << "," << y;
  };
  // Centres of the left and right halves, far from the edge between them.
  near(kScreenW / 4, kScreenH / 2, 0xD0, 0x20, 0x10);
  near(3 * kScreenW / 4, kScreenH / 2, 0x10, 0x40, 0xE0);
}

}  // namespace
}  // namespace kq

#endif  // __linux__
