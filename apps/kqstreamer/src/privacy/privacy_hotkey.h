// The privacy chord Ctrl+Shift+P, polled every 35 ms: the keyboard state is a platform service
// (GetAsyncKeyState on Windows, the X server's keymap on Linux); the press detection is shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kq {

// Turns polled chord states into presses: true once when the chord goes down, then nothing until
// one of its keys has been seen up.
class ChordEdge {
 public:
  bool update(bool chord_down) {
    const bool pressed = chord_down && !was_down_;
    was_down_ = chord_down;
    return pressed;
  }

 private:
  bool was_down_ = false;
};

// The live keyboard: whether Ctrl, Shift and P are all down now (either Ctrl, either Shift).
class ChordKeyboard {
 public:
  virtual ~ChordKeyboard() = default;
  virtual bool chord_down() = 0;
  // Sleeps one polling period (35 ms; a high-resolution timer where the system has one).
  virtual void wait_poll_period() = 0;
};

// The platform keyboard. On Linux it reads the X display named by DISPLAY and reconnects when
// the display goes away; without a display the chord is never down.
std::unique_ptr<ChordKeyboard> open_chord_keyboard();

// Polls until keep_running answers false, calling on_press once per press of the chord.
void run_privacy_hotkey(ChordKeyboard& keyboard, const std::function<bool()>& keep_running,
                        const std::function<void()>& on_press);

// What a press of the chord does to the rest of the program.
struct PrivacyHotkeyEnv {
  // Flips the runtime state's privacy flag, asks for a key frame and returns the new state.
  std::function<bool()> flip_privacy;
  // Asks the privacy badge to repaint at once, when the badge exists.
  std::function<void()> repaint_badge;
  // One log line (write_log).
  std::function<void(const std::string&)> log;
};

// One press: flip, repaint, log "[PRIVACIDAD] Modo privacidad: ACTIVO" or "... DESACTIVADO".
void privacy_chord_pressed(const PrivacyHotkeyEnv& env);

// The hotkey thread's body: polls the platform keyboard every 35 ms for the life of the
// process; never returns.
[[noreturn]] void privacy_hotkey_loop(const PrivacyHotkeyEnv& env);

}  // namespace kq
