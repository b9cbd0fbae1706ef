/*
 * Runs the privacy badge: one overlay window per process, kept in a static slot guarded by
 * badge_lock. It is painted by a callback that spawn_overlay receives together with an interval.
 * Each paint reads the privacy flag and the hotkey through the BadgeInputs functions. A shared
 * BadgePaintState carries the animation tick from one paint to the next.
 */
#include "privacy/privacy_badge.h"

#include <mutex>
#include <utility>

#include "config/settings.h"
#include "net/shared_state.h"
#include "privacy/badge_layout.h"

namespace kq {
namespace {

std::mutex badge_lock;
std::shared_ptr<OverlayWindow>& badge_slot() {
  static std::shared_ptr<OverlayWindow> badge;
  return badge;
}

}  // namespace

void paint_privacy_badge(BadgePaintState& state, OverlayCanvas& canvas, const BadgeInputs& inputs) {
  // An empty privacy function counts as off.
  const bool on = inputs.privacy && inputs.privacy();
  if (!on) {
    if (canvas.shown) {
      overlay_hide(canvas);
      canvas.shown = false;
    }
    return;
  }
  ++state.tick;
  const std::string hotkey = inputs.hotkey ? inputs.hotkey() : std::string();
  const BadgeLayout layout = layout_privacy_badge(overlay_dpi(canvas), overlay_screen_width(canvas),
                                                  hotkey, overlay_text(canvas));
  if (!canvas.shown) {
    overlay_show(canvas);
    canvas.shown = true;
  }
  const std::int32_t tick = state.tick;
  // tick is copied so the drawing callback reads this paint's value. When presenting fails, the
  // tick has still advanced but the position and paint count stay unchanged.
  if (!overlay_present(canvas, layout.at, layout.width, layout.height,
                       [&](OverlayDrawing& g) { draw_privacy_badge(g, layout, tick); })) {
    return;  // no picture this time; the next tick tries again
  }
  canvas.position = layout.at;
  ++canvas.paint_count;
  if (canvas.paint_count % 6 == 0 && canvas.shown) overlay_raise(canvas);
}

std::shared_ptr<OverlayWindow> spawn_privacy_badge(BadgeInputs inputs) {
  auto state = std::make_shared<BadgePaintState>();
  return spawn_overlay(kPrivacyBadgeTitle, kPrivacyBadgeIntervalMs,
                       [state, inputs = std::move(inputs)](OverlayCanvas& canvas) {
                         paint_privacy_badge(*state, canvas, inputs);
                       });
}

std::shared_ptr<OverlayWindow> init_privacy_badge() {
  std::lock_guard<std::mutex> guard(badge_lock);
  auto& badge = badge_slot();
  if (!badge) {
    BadgeInputs inputs;
    inputs.privacy = [] { return shared_state()->privacy.load(); };
    inputs.hotkey = [] { return config_snapshot().privacy_hotkey; };
    badge = spawn_privacy_badge(std::move(inputs));
  }
  return badge;
}

void repaint_privacy_badge() {
  std::shared_ptr<OverlayWindow> badge;
  {
    std::lock_guard<std::mutex> guard(badge_lock);
    // The handle is copied under the lock and the repaint is requested after releasing it, so the
    // request never runs while badge_lock is held.
    badge = badge_slot();
  }
  if (badge) badge->request_repaint();
}

}  // namespace kq
