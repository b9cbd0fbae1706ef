// The overlay window's own thread, one implementation per platform: makes the window, reports
// it through `ready` (also when it cannot be made), then paints on the timer and on repaint
// requests for the life of the process.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "kq/core/overlay.h"

namespace kq {

void run_overlay_thread(std::string title, std::uint32_t interval_ms, OverlayPaint paint,
                        std::shared_ptr<OverlayWindow> handle, std::promise<void> ready);

}  // namespace kq
