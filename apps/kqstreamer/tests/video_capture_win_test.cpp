// The Windows capture services. Desktop duplication and window capture need a desktop
// compositor: where the system refuses them (wine answers E_NOTIMPL for DuplicateOutput and
// registers no window capture class) the case skips and names the refused call. The window
// list and the display configuration run on any display.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "capture/gpu_device.h"
#include "capture/hdr_display.h"
#include "capture/monitor_capture.h"
#include "privacy/privacy_hotkey.h"
#include "session/video_platform.h"
#include "capture/window_capture.h"
#include "capture/window_list.h"

namespace kq {
namespace {

// Runs the Windows capture services against whatever device and desktop the test machine offers.
// hardware_device and device_refusal each call create_gpu_device anew: the first returns the
// device for use, and the second only turns a failure into a skip message. TestWindow registers a
// window class and opens a shown, non-activated window that it destroys on scope exit, and the
// list and capture cases skip unless it is visible. Desktop duplication, window capture and the
// privacy fallback need the device, while the SDR white query and the chord keyboard run without
// one.
std::shared_ptr<GpuDevice> hardware_device() {
  auto device = create_gpu_device();
  return device ? *device : nullptr;
}

// Why no device could be made, naming the refused call.
std::string device_refusal() {
  auto device = create_gpu_device();
  return device ? std::string("no refusal") : "D3D11CreateDevice refused: " + device.error_text();
}

TEST(VideoWindows, DesktopDuplicationDeliversTheDesktopSize) {
  auto device = hardware_device();
  if (!device) GTEST_SKIP() << device_refusal();
  auto capture = open_monitor_capture(device, 99, false);  // no such monitor: the first one
  if (!capture) GTEST_SKIP() << "desktop duplication refused: " << capture.error_text();
  const PictureSize size = (*capture)->size();
  EXPECT_GE(size.width, 1u);
  // Whatever the display, the reported SDR white level is at least 1.
  EXPECT_GE((*capture)->sdr_white(), 1.0f);
  Picture kept;
  MonitorCapture::Grab grab = MonitorCapture::Grab::Unchanged;
  // A still desktop may keep answering Unchanged, so up to 50 grabs are tried, and the pixels are
  // checked only if a new frame arrived.
  for (int i = 0; i < 50 && grab != MonitorCapture::Grab::New; ++i) grab = (*capture)->grab(kept);
  if (grab == MonitorCapture::Grab::New) {
    EXPECT_EQ(kept.width, size.width);
    EXPECT_EQ(kept.height, size.height);
    EXPECT_TRUE(kept.native);
  }
  (void)probe_hdr_content(*device, 0);
}

LRESULT CALLBACK test_window_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  return DefWindowProcW(hwnd, msg, w, l);
}

struct TestWindow {
  HWND hwnd = nullptr;
  explicit TestWindow(const wchar_t* title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = test_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KqVideoTestWindow";
    // The return value is ignored: when an earlier TestWindow has already registered the class,
    // this call fails and CreateWindowExW uses the existing class.
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10, 320, 200,
                           nullptr, nullptr, wc.hInstance, nullptr);
    // The window is shown without taking focus from whatever has it.
    if (hwnd != nullptr) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  }
  ~TestWindow() {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
};

TEST(VideoWindows, ATitledWindowIsListedAndTheOwnWindowIsNot) {
  TestWindow game(L"Prueba de captura \u00f1");
  // A second window titled like the application, which the list must leave out.
  TestWindow own(L"KQ Streamer");
  if (game.hwnd == nullptr || !IsWindowVisible(game.hwnd)) {
    GTEST_SKIP() << "CreateWindowExW refused: no window station to create windows in";
  }
  const std::vector<WindowInfo> list = list_capture_windows();
  const auto find = [&](HWND hwnd) {
    return std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) {
      // The list holds window handles as integers, so the comparison goes through the same cast.
      return w.hwnd == reinterpret_cast<std::uint64_t>(hwnd);
    });
  };
  const auto listed = find(game.hwnd);
  ASSERT_NE(listed, list.end());
  // The wide title comes back as UTF-8: U+00F1 becomes the two bytes C3 B1.
  EXPECT_EQ(listed->title, "Prueba de captura \xC3\xB1");
  EXPECT_EQ(listed->pid, GetCurrentProcessId());
  // The executable is named by its file name alone, without a folder.
  EXPECT_EQ(listed->exe, "kqstreamer_tests.exe");
  EXPECT_EQ(find(own.hwnd), list.end());

  // Minimised windows are left out.
  ShowWindow(game.hwnd, SW_MINIMIZE);
  const std::vector<WindowInfo> after = list_capture_windows();
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const WindowInfo& w) {
    return w.hwnd == reinterpret_cast<std::uint64_t>(game.hwnd);
  }));
}

// ntdll under wine exports wine_get_version, and the Windows ntdll does not.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(VideoWindows, ATitledWindowIsCaptured) {
  TestWindow game(L"Prueba de captura \u00f1");
  if (game.hwnd == nullptr || !IsWindowVisible(game.hwnd)) {
    GTEST_SKIP() << "CreateWindowExW refused: no window station to create windows in";
  }
  auto device = hardware_device();
  if (!device) GTEST_SKIP() << device_refusal();
  auto capture = start_window_capture(device, reinterpret_cast<std::uint64_t>(game.hwnd), 60);
  // Wine registers no Windows.Graphics.Capture class (REGDB_E_CLASSNOTREG); any other refusal
  // is a fault.
  if (!capture && running_under_wine() && capture.error_text().find("80040154") != std::string::npos) {
    GTEST_SKIP() << "wine has no Windows.Graphics.Capture: " << capture.error_text();
  }
  // Outside wine, any refusal fails the test rather than skipping it.
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  EXPECT_FALSE((*capture)->closed());
}

TEST(VideoWindows, UnknownDisplayHasTheDefaultSdrWhite) {
  // A display name that matches nothing falls back to 3.0.
  EXPECT_EQ(sdr_white_level("\\\\.\\NO-SUCH-DISPLAY"), 3.0f);
}

TEST(VideoWindows, ChordIsUpWhenNobodyTypes) {
  auto keyboard = open_chord_keyboard();
  EXPECT_FALSE(keyboard->chord_down());
  const DWORD before = GetTickCount();
  // One poll period waits at least 20 ms, as measured by GetTickCount; the unsigned difference
  // stays right even across a wrap.
  keyboard->wait_poll_period();
  EXPECT_GE(GetTickCount() - before, 20u);
}

TEST(VideoWindows, PlatformOnTheHardwareDevice) {
  auto device = hardware_device();
  if (!device) GTEST_SKIP() << device_refusal();
  auto platform = make_video_platform(device);
  // A 64 x 32 fallback picture made on the device, so it is native rather than CPU pixels.
  auto fallback = platform->create_privacy_fallback({64, 32});
  ASSERT_TRUE(fallback.ok()) << fallback.error_text();
  EXPECT_EQ(fallback->width, 64u);
  EXPECT_TRUE(fallback->native);
}

}  // namespace
}  // namespace kq

#endif  // _WIN32
