// The chord from the X server's keymap (either Control, either Shift, and the key that types p).
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "privacy/privacy_hotkey.h"

namespace kq {
namespace {

constexpr std::uint32_t kControlL = 0xFFE3, kControlR = 0xFFE4;
constexpr std::uint32_t kShiftL = 0xFFE1, kShiftR = 0xFFE2;
constexpr std::uint32_t kLowerP = 0x70, kUpperP = 0x50;
// About two seconds of polls between attempts to reach a display that is not there.
constexpr int kPollsBetweenConnects = 57;

// Rereads the whole keymap each poll: the keycodes for Control, Shift and P come from the server's
// keyboard mapping once per connection, and a lost connection is retried about every two seconds
// instead of on each poll.
class X11ChordKeyboard final : public ChordKeyboard {
 public:
  ~X11ChordKeyboard() override { disconnect(); }

  bool chord_down() override {
    if (!connected()) return false;
    // The null error argument means a failed request or a broken connection shows up only as a
    // null reply, which drops the connection.
    xcb_query_keymap_reply_t* reply =
        xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    if (reply == nullptr) {
      disconnect();
      return false;
    }
    const auto down = [reply](const std::vector<xcb_keycode_t>& codes) {
      for (xcb_keycode_t code : codes) {
        // The keymap is a bit array indexed by keycode, e.g. keycode 33 is bit 1 of byte 4.
        if ((reply->keys[code / 8] >> (code % 8)) & 1) return true;
      }
      return false;
    };
    // Any one keycode mapped to each role is enough, so either Control and either Shift count.
    const bool chord = down(control_) && down(shift_) && down(p_);
    std::free(reply);
    return chord;
  }

  void wait_poll_period() override { std::this_thread::sleep_for(std::chrono::milliseconds(35)); }

 private:
  // After a failure, wait_ makes the next 57 calls return false at once, so a new xcb_connect is
  // tried only once every 58 polls (about 2 s at 35 ms).
  bool connected() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
    disconnect();
    if (wait_ > 0) {
      --wait_;
      return false;
    }
    wait_ = kPollsBetweenConnects;
    // A null display name makes xcb read DISPLAY, and a failed connect still returns an object
    // whose error state is tested next.
    connection_ = xcb_connect(nullptr, nullptr);
    // A display whose mapping lacks any of the three keys counts as unusable and waits the same
    // interval.
    if (xcb_connection_has_error(connection_) != 0 || !load_keycodes()) {
      disconnect();
      return false;
    }
    return true;
  }

  bool load_keycodes() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const xcb_keycode_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, first, static_cast<std::uint8_t>(count)), nullptr);
    if (reply == nullptr) return false;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    // Clearing first keeps a reconnect from adding keycodes twice.
    control_.clear();
    shift_.clear();
    p_.clear();
    for (int k = 0; k < count; ++k) {
      const auto code = static_cast<xcb_keycode_t>(first + k);
      for (int s = 0; s < per; ++s) {
        const xcb_keysym_t sym = syms[k * per + s];
        if (sym == kControlL || sym == kControlR) control_.push_back(code);
        if (sym == kShiftL || sym == kShiftR) shift_.push_back(code);
        // Only the first two keysym columns of a keycode count for P, so a key that types p only
        // through a further modifier or group is ignored.
        if ((sym == kLowerP || sym == kUpperP) && s < 2) p_.push_back(code);
      }
    }
    std::free(reply);
    // The three lists must all be non-empty, or the chord could never be seen down.
    return !control_.empty() && !shift_.empty() && !p_.empty();
  }

  void disconnect() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
  }

  xcb_connection_t* connection_ = nullptr;
  // Polls still to skip before the next connection attempt.
  int wait_ = 0;
  std::vector<xcb_keycode_t> control_, shift_, p_;
};

}  // namespace

std::unique_ptr<ChordKeyboard> open_chord_keyboard() {
  return std::make_unique<X11ChordKeyboard>();
}

}  // namespace kq
