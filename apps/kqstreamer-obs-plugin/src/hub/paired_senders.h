// The addresses of the senders this computer is paired with, asked by many threads (per frame,
// for a sender's place) and so never more than a lock and a short list away. Where they come
// from is handed in by the part of the plug-in that owns the paired-device store (the media
// receiver: a reader that reads the file again only when it changed); until then none is
// listed. The source is looked at, at most once every kLookEvery, by the thread that asks first
// once that time has passed, outside the lock; the others answer from the last look meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

class PairedSenders {
 public:
  using Clock = std::chrono::steady_clock;
  // The addresses the store lists now.
  using Look = std::function<std::vector<std::string>()>;
  static constexpr std::chrono::seconds kLookEvery{1};

  PairedSenders() = default;
  PairedSenders(const PairedSenders&) = delete;
  PairedSenders& operator=(const PairedSenders&) = delete;

  // From now on the addresses come from `look`, first at the next question.
  void look_with(Look look);

  bool lists(std::string_view address, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;  // guards everything below
  Look look_;
  std::vector<std::string> addresses_;
  bool due_ = true;  // the next question looks
  Clock::time_point next_look_{};
  bool looking_ = false;  // a thread is at the source; only that one calls it
};

}  // namespace kq
