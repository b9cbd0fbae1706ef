// The chord from GetAsyncKeyState. Shift is read only with Ctrl down and P only with both, so
// an idle poll costs one call.
#include <windows.h>

#include "privacy/privacy_hotkey.h"

namespace kq {
namespace {

bool key_down(int virtual_key) {
  return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

class Win32ChordKeyboard final : public ChordKeyboard {
 public:
  Win32ChordKeyboard() {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
  }
  ~Win32ChordKeyboard() override {
    if (timer_ != nullptr) CloseHandle(timer_);
  }

  bool chord_down() override {
    return key_down(VK_CONTROL) && key_down(VK_SHIFT) && key_down(0x50);
  }

  void wait_poll_period() override {
    if (timer_ != nullptr) {
      LARGE_INTEGER due;
      due.QuadPart = -350'000;  // 35 ms, relative, in 100-ns units
      if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer_, INFINITE);
        return;
      }
    }
    Sleep(35);
  }

 private:
  HANDLE timer_ = nullptr;
};

}  // namespace

std::unique_ptr<ChordKeyboard> open_chord_keyboard() {
  return std::make_unique<Win32ChordKeyboard>();
}

}  // namespace kq
