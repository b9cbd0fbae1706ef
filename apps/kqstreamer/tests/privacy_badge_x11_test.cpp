// The privacy badge's overlay window on a private X server that the test starts: made hidden,
// override-redirect, 32-bit ARGB and without any input area; shown in the top right corner with
// the card's pixels when privacy turns on, hidden when it turns off, back on top of windows
// raised over it; and no window at all without a display.
#if defined(__linux__)
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_test_support.h"
#include "privacy/privacy_badge.h"

namespace kq {
namespace {

constexpr int kScreenW = 1280;

class BadgeOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<testing_support::PrivateXvfb>(
        "1280x720x24", std::vector<std::string>{"-dpi", "96"});
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not report its display";
    display_ = xvfb_->display();
    setenv("DISPLAY", display_.c_str(), 1);
    c_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
  }

  void TearDown() override {
    if (c_ != nullptr) xcb_disconnect(c_);
    xvfb_.reset();
  }

  std::uint8_t map_state(xcb_window_t w) {
    auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    if (reply == nullptr) return 0xFF;
    const std::uint8_t state = reply->map_state;
    std::free(reply);
    return state;
  }

  // Waits (generously: the machine may be loaded) until the window's map state is `want`.
  bool wait_map_state(xcb_window_t w, std::uint8_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (map_state(w) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A badge on `privacy` with the hotkey text "F9".
  static std::shared_ptr<OverlayWindow> spawn_badge(const std::shared_ptr<std::atomic<bool>>& privacy) {
    BadgeInputs inputs;
    inputs.privacy = [privacy] { return privacy->load(); };
    inputs.hotkey = [] { return std::string("F9"); };
    return spawn_privacy_badge(inputs);
  }

  std::unique_ptr<testing_support::PrivateXvfb> xvfb_;
  std::string display_;
  xcb_connection_t* c_ = nullptr;
};

TEST_F(BadgeOnXvfb, AppearsWhenPrivacyTurnsOnAndDisappearsWhenItTurnsOff) {
  auto privacy = std::make_shared<std::atomic<bool>>(false);
  auto badge = spawn_badge(privacy);
  ASSERT_NE(badge->handle(), 0u);
  const auto window = static_cast<xcb_window_t>(badge->handle());

  auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(attrs->override_redirect, 1);
  EXPECT_EQ(attrs->map_state, XCB_MAP_STATE_UNMAPPED);
  std::free(attrs);
  // Clicks go through: the input shape has no rectangle.
  auto* input = xcb_shape_get_rectangles_reply(
      c_, xcb_shape_get_rectangles(c_, window, XCB_SHAPE_SK_INPUT), nullptr);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->rectangles_len, 0u);
  std::free(input);
  auto* title = xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(title)),
                        static_cast<std::size_t>(xcb_get_property_value_length(title))),
            kPrivacyBadgeTitle);
  std::free(title);

  privacy->store(true);
  badge->request_repaint();
  ASSERT_TRUE(wait_map_state(window, XCB_MAP_STATE_VIEWABLE));
  // Placed in the top right corner: 76 pixels down, its right edge 20 pixels from the screen's.
  xcb_get_geometry_reply_t* geo = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::free(geo);
    geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    ASSERT_NE(geo, nullptr);
    if (geo->width > 1 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(geo->depth, 32);
  EXPECT_EQ(geo->y, 76);
  EXPECT_EQ(geo->x + geo->width, kScreenW - 20);
  EXPECT_GT(geo->width, 150);
  EXPECT_GT(geo->height, 30);
  // The accent bar along the left edge: opaque FF00D4FF.
  auto* image = xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 1, static_cast<std::int16_t>(geo->height / 2), 1, 1, ~0u),
      nullptr);
  ASSERT_NE(image, nullptr);
  ASSERT_GE(xcb_get_image_data_length(image), 4);
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, xcb_get_image_data(image), 4);
  EXPECT_EQ(pixel, 0xFF00D4FFu);
  std::free(image);
  std::free(geo);

  privacy->store(false);
  badge->request_repaint();
  EXPECT_TRUE(wait_map_state(window, XCB_MAP_STATE_UNMAPPED));
  privacy->store(true);
  badge->request_repaint();
  EXPECT_TRUE(wait_map_state(window, XCB_MAP_STATE_VIEWABLE));
}

// A window put above the badge (a game brought to the front, a new window) is passed again
// within a few paints: the badge puts itself on top every sixth paint.
TEST_F(BadgeOnXvfb, ComesBackAboveAWindowRaisedOverIt) {
  auto privacy = std::make_shared<std::atomic<bool>>(true);
  auto badge = spawn_badge(privacy);
  ASSERT_NE(badge->handle(), 0u);
  const auto window = static_cast<xcb_window_t>(badge->handle());
  badge->request_repaint();
  ASSERT_TRUE(wait_map_state(window, XCB_MAP_STATE_VIEWABLE));

  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const xcb_window_t cover = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, kScreenW, 400, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c_, cover);
  // The root's children come bottom to top.
  const auto badge_on_top = [&] {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr);
    if (tree == nullptr) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int badge_at = -1, cover_at = -1;
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      if (children[i] == window) badge_at = i;
      if (children[i] == cover) cover_at = i;
    }
    std::free(tree);
    return badge_at > cover_at;
  };
  // Raised over the badge (again, should one of its paints have come in between).
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  for (int i = 0; i < 20 && badge_on_top(); ++i) {
    xcb_configure_window(c_, cover, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
  }
  ASSERT_FALSE(badge_on_top()) << "the covering window never got above the badge";

  // Six paints take 1.8 s; the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!badge_on_top() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(badge_on_top());
  xcb_destroy_window(c_, cover);
  xcb_flush(c_);
}

TEST(BadgeWithoutDisplay, NoWindowAndTheCallbackIsNeverCalled) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  setenv("DISPLAY", "", 1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto overlay = spawn_overlay("x", 10, [calls](OverlayCanvas&) { ++*calls; });
  EXPECT_EQ(overlay->handle(), 0u);
  overlay->request_repaint();  // nothing to do, no failure
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls->load(), 0);
  if (old != nullptr) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kq
#endif
