// The access units a software library hands back, oldest picture first, with what the encoder
// needs to send a still picture as a repeat instead: whether each unit's picture repeated the
// one before, and whether the library has refined the unchanged picture enough for repeats to
// stand in for it (one of its units is small, so nothing is left to refine, or it was encoded a
// few times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "encode/encoder.h"

namespace kq {

class LibraryUnits {
 public:
  // A picture went to the library; `still` when it repeats the picture before and is no key.
  void sent(bool still) { sent_.push_back(Sent{still, changes_}); }

  // The library handed back the unit of the oldest picture it still held.
  void finished(EncodedUnit unit) {
    ready_.push_back(std::move(unit));
    ready_sent_.push_back(sent_.empty() ? Sent{} : sent_.front());
    if (!sent_.empty()) sent_.pop_front();
  }

  bool empty() const { return ready_.empty(); }

  // The oldest finished unit and whether its picture was a still one of the current picture
  // (sent since it last changed); an empty unit when the library holds them all.
  struct Next {
    EncodedUnit unit;
    bool still = false;
  };
  Next take() {
    if (ready_.empty()) return {};
    const Sent sent = ready_sent_.front();
    Next next{std::move(ready_.front()), sent.still && sent.changes == changes_};
    ready_.pop_front();
    ready_sent_.pop_front();
    return next;
  }

  // What the library held is gone (a new instance of it).
  void clear() {
    ready_.clear();
    ready_sent_.clear();
    sent_.clear();
  }

  // The picture changed or a key frame is made: the library refines the next still one anew.
  // The units of earlier pictures it still holds no longer count: a library that hands out a
  // unit only once it has the next picture still holds the changed one when the unit of an
  // earlier still picture comes out, and repeats then would keep the change from the receiver.
  void picture_changed() {
    ++changes_;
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
  // Per picture sent: whether it repeated the one before, and the changes counted then.
  struct Sent {
    bool still = false;
    std::uint64_t changes = 0;
  };
  std::deque<EncodedUnit> ready_;
  std::deque<Sent> ready_sent_;  // per ready unit
  std::deque<Sent> sent_;        // per picture the library still holds
  std::uint64_t changes_ = 0;    // picture changes and key frames so far
  int still_encodes_ = 0;         // library encodes of the unchanged picture so far
  bool settled_ = false;
};

}  // namespace kq
