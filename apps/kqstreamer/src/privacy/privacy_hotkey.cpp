/*
 * Turns a polled keyboard into privacy toggles: run_privacy_hotkey feeds each poll's chord state
 * through a ChordEdge and calls on_press on each rising edge, and privacy_chord_pressed is the
 * press action. privacy_hotkey_loop opens one platform keyboard and polls it forever.
 */
#include "privacy/privacy_hotkey.h"

namespace kq {

void run_privacy_hotkey(ChordKeyboard& keyboard, const std::function<bool()>& keep_running,
                        const std::function<void()>& on_press) {
  ChordEdge edge;
  while (keep_running()) {
    if (edge.update(keyboard.chord_down())) on_press();
    keyboard.wait_poll_period();
  }
}

void privacy_chord_pressed(const PrivacyHotkeyEnv& env) {
  // An empty flip_privacy leaves the state reported as off.
  const bool on = env.flip_privacy ? env.flip_privacy() : false;
  if (env.repaint_badge) env.repaint_badge();
  if (env.log) {
    env.log(std::string("[PRIVACIDAD] Modo privacidad: ") + (on ? "ACTIVO" : "DESACTIVADO"));
  }
}

void privacy_hotkey_loop(const PrivacyHotkeyEnv& env) {
  const std::unique_ptr<ChordKeyboard> keyboard = open_chord_keyboard();
  for (;;) {
    // keep_running always answers true here, so this call never returns.
    run_privacy_hotkey(*keyboard, [] { return true; }, [&env] { privacy_chord_pressed(env); });
  }
}

}  // namespace kq
