// The senders whose frames lately became pictures in a decode worker, by address. This is
// what tells a real sender from a stranger on the LAN: anybody can send frames, only a sender
// sends frames that decode. The decode workers record every picture; the TCP listeners and the
// decode workers let such a sender keep its place (its connection, its decoder) over senders
// whose frames have given no picture.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// How long after its last picture a sender still keeps its place over strangers: a stall of
// a few seconds (a network hiccup, a sender restarting its encoder) does not hand its decoder
// or its connection to whoever sends frames meanwhile.
inline constexpr std::chrono::seconds kPicturesKeepPlaceFor{10};

class PictureSenders {
 public:
  using Clock = std::chrono::steady_clock;
  // Only senders whose frames decode get in, so a few places are plenty; the one whose last
  // picture is oldest gives way.
  static constexpr std::size_t kMaxSenders = 16;

  void saw(std::string_view sender, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.sender == sender; });
    if (found != entries_.end()) {
      found->last_picture = now;
      return;
    }
    if (entries_.size() >= kMaxSenders) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.last_picture < b.last_picture;
      }));
    }
    entries_.push_back(Entry{std::string(sender), now});
  }

  // The sender gave a picture within kPicturesKeepPlaceFor before now.
  bool recent(std::string_view sender, Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.sender == sender && now - e.last_picture < kPicturesKeepPlaceFor;
    });
  }

 private:
  struct Entry {
    std::string sender;
    Clock::time_point last_picture;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kq
