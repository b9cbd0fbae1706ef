/*
 * Polls the chord until keep_running fails, calling on_press whenever ChordEdge::update returns
 * true, one poll period apart.
 */
#include "video/privacy_hotkey.h"

namespace kq {

void run_privacy_hotkey(ChordKeyboard& keyboard, const std::function<bool()>& keep_running,
                        const std::function<void()>& on_press) {
  ChordEdge edge;
  while (keep_running()) {
    if (edge.update(keyboard.chord_down())) on_press();
    keyboard.wait_poll_period();
  }
}

}  // namespace kq
