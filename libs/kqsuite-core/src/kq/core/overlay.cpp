/*
 * Holds the platform-neutral font helpers and the start of the overlay thread. make_font_key,
 * font_em_size and font_fallback_chain feed FontCache, and text_box_size shapes what a measurer
 * reports. spawn_overlay starts the platform's run_overlay_thread and waits for its first report.
 */
#include "kq/core/overlay.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "kq/core/overlay_thread.h"

namespace kq {

// Example: sizes 12.34 and 12.36 both give 123 tenths, so both requests share one font.
FontKey make_font_key(const FontSpec& spec) {
  FontKey key;
  key.family = spec.family;
  key.style = spec.style;
  const double tenths = static_cast<double>(spec.size) * 10.0;
  if (std::isnan(tenths) || tenths <= 0.0) {
    key.tenths = 0;
  } else if (tenths >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    key.tenths = std::numeric_limits<std::uint32_t>::max();
  } else {
    key.tenths = static_cast<std::uint32_t>(tenths);
  }
  return key;
}

float font_em_size(float requested) {
  if (std::isnan(requested)) return 1.0f;
  return requested > 1.0f ? requested : 1.0f;
}

std::vector<FontChoice> font_fallback_chain(const FontSpec& spec) {
  return {FontChoice{spec.family, spec.style}, FontChoice{std::string("Segoe UI"), kFontBold},
          FontChoice{std::string("Arial"), kFontBold}, FontChoice{std::nullopt, kFontBold}};
}

// Example: raw 40.2 × 14.1 at size 16 gives a minimum of 19.2 and a result of {41, 19.2}.
TextSize text_box_size(float raw_width, float raw_height, float font_size) {
  const float width = std::ceil(raw_width);
  const float height = std::ceil(raw_height);
  const float least = font_size * 1.2f;
  if (std::isnan(least)) return {width, height};
  return {width, height < least ? least : height};
}

std::shared_ptr<OverlayWindow> spawn_overlay(std::string title, std::uint32_t interval_ms,
                                             OverlayPaint paint) {
  auto handle = std::make_shared<OverlayWindow>();
  std::promise<void> ready;
  std::future<void> reported = ready.get_future();
  // The promise goes with the detached thread. It is fulfilled once the window exists or has
  // failed, and the wait below ends at that point or after 3 s. A late thread fills in the
  // handle's fields afterwards.
  std::thread(run_overlay_thread, std::move(title), interval_ms, std::move(paint), handle,
              std::move(ready))
      .detach();
  (void)reported.wait_for(std::chrono::seconds(3));
  return handle;
}

}  // namespace kq
