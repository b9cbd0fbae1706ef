// The access units a software library hands back, oldest picture first, with what the encoder
// needs to send a still picture as a repeat instead: whether each unit's picture repeated the
// one before, and whether the library has refined the unchanged picture enough for repeats to
// stand in for it (one of its units is small, so nothing is left to refine, or it was encoded a
// few times). It also keeps watch on whether the library still answers (library_answers.h).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "encode/encoder.h"
#include "encode/library_answers.h"

namespace kq {

class LibraryUnits {
 public:
  // `clock` reads the time for the answer watch; the steady clock when empty.
  explicit LibraryUnits(LibraryAnswers::Clock clock = {}) : answers_(std::move(clock)) {}

  // A picture went to the library; `still` when it repeats the picture before and is no key.
  void sent(bool still) {
    sent_still_.push_back(still);
    answers_.fed();
  }

  // The library refused a picture: it has stopped answering.
  void refused() { answers_.refused(); }

  // The library handed back the unit of the oldest picture it still held.
  void finished(EncodedUnit unit) {
    answers_.answered();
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

  // Looks at the time, after the library was asked for its units: true, and for good, once it
  // refused a picture or was fed and gave no unit for the whole limit.
  bool check_answers() { return answers_.check(); }
  // What the last check found (or a refusal since).
  bool stopped_answering() const { return answers_.stopped(); }

  // What the library held is gone (a new instance of it). The answer watch goes on: a wait for
  // a unit that began with the old instance ends with the new one's first unit.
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
  LibraryAnswers answers_;
};

}  // namespace kq
