// Privacy on Windows: the curtain's shader through the system's compiler and its pass on a
// hardware device (both skipped where the system does not serve them, as under wine), and the
// badge's layered window shown and hidden with privacy mode and back above windows raised over it.
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "privacy/privacy_badge.h"
#include "privacy/privacy_curtain.h"
#include "capture/gpu_device.h"
#include "capture/gpu_device_win.h"

namespace kq {
namespace {

// Wine's compiler answers E_NOTIMPL or lacks intrinsics (sin, smoothstep: E5005, E5017); the
// source itself is checked by glslang on Linux.
bool compiler_not_served(const std::string& error) {
  return error.find("LoadLibrary d3dcompiler_47.dll: ") != std::string::npos ||
         error.find("0x80004001") != std::string::npos ||
         error.find(": E5005: ") != std::string::npos || error.find(": E5017: ") != std::string::npos;
}

TEST(PrivacyWindows, CurtainShaderCompilesWithTheSystemCompiler) {
  for (const auto& [entry, target] : {std::pair{"VSMain", "vs_5_0"}, std::pair{"PSMain", "ps_5_0"}}) {
    auto code = compile_privacy_shader(entry, target);
    if (!code && compiler_not_served(code.error_text())) {
      GTEST_SKIP() << "D3DCompile is not fully served here: " << code.error_text();
    }
    ASSERT_TRUE(code.ok()) << code.error_text();
    ASSERT_GE(code->size(), 4u);
    EXPECT_EQ(std::string(code->begin(), code->begin() + 4), "DXBC");
  }
}

TEST(PrivacyWindows, CurtainDrawsAnOpaqueAnimatedPicture) {
  auto device = create_gpu_device();
  if (!device) GTEST_SKIP() << "no hardware Direct3D 11 device (D3D11CreateDevice): " << device.error_text();
  auto curtain = create_privacy_curtain(*device, {640, 360});
  if (!curtain && compiler_not_served(curtain.error_text())) {
    GTEST_SKIP() << "D3DCompile is not fully served here: " << curtain.error_text();
  }
  ASSERT_TRUE(curtain.ok()) << curtain.error_text();
  auto first = (*curtain)->render({640, 360}, 0.0f);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(first->width, 640u);
  EXPECT_NE(picture_texture(*first), nullptr);
  auto bigger = (*curtain)->render({1280, 720}, 1.0f);  // a new size draws a new overlay
  ASSERT_TRUE(bigger.ok()) << bigger.error_text();
  EXPECT_EQ(bigger->width, 1280u);
  EXPECT_FALSE((*curtain)->render({0, 0}, 1.0f).ok());
}

bool wait_visible(HWND hwnd, bool want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((IsWindowVisible(hwnd) != FALSE) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A badge on `privacy`, once its window exists (0 handle when none could be made).
std::shared_ptr<OverlayWindow> spawn_test_badge(const std::shared_ptr<std::atomic<bool>>& privacy) {
  BadgeInputs inputs;
  inputs.privacy = [privacy] { return privacy->load(); };
  inputs.hotkey = [] { return std::string("   "); };
  auto badge = spawn_privacy_badge(inputs);
  // The window may come after spawn's 3 s wait on a slow start; give it time.
  const auto made_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (badge->handle() == 0 && std::chrono::steady_clock::now() < made_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return badge;
}

constexpr const char* kNoBadgeWindow =
    "CreateWindowExW fails: wine has no display here (ctest privacy_badge_window_on_display runs "
    "this with one)";

TEST(PrivacyWindows, BadgeWindowIsShownWithPrivacyAndHiddenWithout) {
  auto privacy = std::make_shared<std::atomic<bool>>(false);
  auto badge = spawn_test_badge(privacy);
  if (badge->handle() == 0) GTEST_SKIP() << kNoBadgeWindow;
  const auto hwnd = reinterpret_cast<HWND>(badge->handle());
  const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  for (const LONG_PTR flag : {LONG_PTR{WS_EX_NOACTIVATE}, LONG_PTR{WS_EX_LAYERED},
                              LONG_PTR{WS_EX_TOOLWINDOW}, LONG_PTR{WS_EX_TRANSPARENT},
                              LONG_PTR{WS_EX_TOPMOST}}) {
    EXPECT_NE(ex & flag, 0) << std::hex << flag;
  }
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  EXPECT_EQ(std::wstring(cls), L"KQSuiteLayered");
  EXPECT_FALSE(IsWindowVisible(hwnd));

  privacy->store(true);
  badge->request_repaint();
  ASSERT_TRUE(wait_visible(hwnd, true));
  RECT rect{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    GetWindowRect(hwnd, &rect);
    if (rect.right - rect.left > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(rect.right - rect.left, 40);  // narrower where no text font is served (wine)
  EXPECT_GT(rect.bottom - rect.top, 20);
  const int screen = std::max(GetSystemMetrics(SM_CXSCREEN), 800);
  const UINT dpi = GetDpiForWindow(hwnd);
  const float d = dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
  EXPECT_EQ(rect.top, static_cast<LONG>(std::lround(76.0f * d)));
  EXPECT_EQ(rect.right, screen - static_cast<LONG>(std::lround(20.0f * d)));

  privacy->store(false);
  badge->request_repaint();
  EXPECT_TRUE(wait_visible(hwnd, false));
}

// Whether `upper` comes before `lower` in the z-order of the top-level windows.
bool is_above(HWND upper, HWND lower) {
  for (HWND w = GetTopWindow(nullptr); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == upper) return true;
    if (w == lower) return false;
  }
  return false;
}

// Another always-on-top window put over the badge is passed again within a few paints: the
// badge puts itself on top every sixth paint.
TEST(PrivacyWindows, BadgeComesBackAboveATopmostWindowRaisedOverIt) {
  auto privacy = std::make_shared<std::atomic<bool>>(true);
  auto badge = spawn_test_badge(privacy);
  if (badge->handle() == 0) GTEST_SKIP() << kNoBadgeWindow;
  const auto hwnd = reinterpret_cast<HWND>(badge->handle());
  badge->request_repaint();
  ASSERT_TRUE(wait_visible(hwnd, true));

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KqBadgeCoverWindow";
  RegisterClassW(&wc);
  HWND cover = CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, wc.lpszClassName,
                               L"Encima", WS_POPUP, 0, 0, GetSystemMetrics(SM_CXSCREEN), 400, nullptr,
                               nullptr, wc.hInstance, nullptr);
  ASSERT_NE(cover, nullptr);
  ShowWindow(cover, SW_SHOWNOACTIVATE);
  const auto pump = [] {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  };
  // Raised over the badge (again, should one of its paints have come in between).
  for (int i = 0; i < 20 && is_above(hwnd, cover); ++i) {
    SetWindowPos(cover, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    pump();
  }
  ASSERT_FALSE(is_above(hwnd, cover)) << "the covering window never got above the badge";

  // Six paints take 1.8 s; the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!is_above(hwnd, cover) && std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(is_above(hwnd, cover));
  DestroyWindow(cover);
}

}  // namespace
}  // namespace kq
#endif
