// The access units a software library hands back, oldest picture first, with what the encoder
// needs to send a still picture as a repeat instead: whether each unit's picture repeated the
// one before, and whether the library has refined the unchanged picture enough for repeats to
// stand in for it (one of its units is small, so nothing is left to refine, or it was encoded a
// few times).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "encode/encoder.h"

namespace kq {

class LibraryUnits {
 public:
  // A picture went to the library; `still` when it repeats the picture before and is no key.
  void sent(bool still) { sent_still_.push_back(still); }

  // The library handed back the unit of the oldest picture it still held.
  void finished(EncodedUnit unit) {
    ready_.push_back(std::move(unit));
    ready_still_.push_back(!sent_still_.empty() && sent_still_.front());
    if (!sent_still_.empty()) sent_still_.pop_front();
  }

  bool empty() const { return ready_.empty(); }

  // The oldest finished unit and whether its picture was a still one; an empty unit when the
  // library holds them all.
  struct Next {
    EncodedUnit unit;
    bool still = false;
  };
  Next take() {
    if (ready_.empty()) return {};
    Next next{std::move(ready_.front()), ready_still_.front()};
    ready_.pop_front();
    ready_still_.pop_front();
    return next;
  }

  // What the library held is gone (a new instance of it).
  void clear() {
    ready_.clear();
    ready_still_.clear();
    sent_still_.clear();
  }

  // The picture changed or a key frame is made: the library refines the next still one anew.
  void picture_changed() {
    still_encodes_ = 0;
    settled_ = false;
  }

  // A unit went out (after the repeat maker read it).
  void went_out(const EncodedUnit& unit, bool still) {
    constexpr std::size_t kRefinedBytes = 1024;
    constexpr int kMostRefines = 8;
    if (still && (unit.bytes.size() <= kRefinedBytes || ++still_encodes_ >= kMostRefines)) {
      settled_ = true;
    }
  }

  // The library has refined the unchanged picture: repeats may follow.
  bool settled() const { return settled_; }

 private:
  std::deque<EncodedUnit> ready_;
  std::deque<bool> ready_still_;  // per ready unit: its picture repeated the one before
  std::deque<bool> sent_still_;   // the same for the pictures the library still holds
  int still_encodes_ = 0;         // library encodes of the unchanged picture so far
  bool settled_ = false;
};

}  // namespace kq
