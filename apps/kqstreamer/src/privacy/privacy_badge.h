// The privacy badge: one overlay window made once at start-up, painted every 300 ms and at once
// when privacy mode changes; it shows the card while privacy mode is on and hides it as soon as
// it is off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kq/core/overlay.h"

namespace kq {

inline constexpr const char* kPrivacyBadgeTitle = "KQ Streamer \xC2\xB7 Privacidad";
inline constexpr std::uint32_t kPrivacyBadgeIntervalMs = 300;

// What a paint reads: the privacy flag and the hotkey text setting.
struct BadgeInputs {
  std::function<bool()> privacy;
  std::function<std::string()> hotkey;
};

struct BadgePaintState {
  std::int32_t tick = 0;  // advanced once per paint while privacy mode is on
};

// One paint: hides the window when privacy is off, otherwise lays the card out, shows the window
// when hidden, draws and presents the card and every sixth paint puts it on top again.
void paint_privacy_badge(BadgePaintState& state, OverlayCanvas& canvas, const BadgeInputs& inputs);

// A badge overlay on the given inputs (the program's is init_privacy_badge's).
std::shared_ptr<OverlayWindow> spawn_privacy_badge(BadgeInputs inputs);

// The program's badge, made on first use on the runtime state's privacy flag and the settings'
// privacy_hotkey; later calls return the same handle.
std::shared_ptr<OverlayWindow> init_privacy_badge();

// Asks the program's badge to repaint at once; nothing when it was never made or has no window.
void repaint_privacy_badge();

}  // namespace kq
