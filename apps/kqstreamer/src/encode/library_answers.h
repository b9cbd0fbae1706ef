// Whether a software library still answers the encoder that feeds it: it has stopped once it
// refused a picture, or once it was fed pictures and gave no access unit for 2 s since the
// first of them. Such an encoder reports `stopped_answering` and is replaced, as the Windows
// encoder is when its transform falls silent. The Linux encoders keep one beside their
// LibraryUnits and tell it of every picture fed and every unit handed back. A library that
// holds the last picture it was fed until it gets the next one (SVT-AV1) while the screen
// stands still is not waited for: the wait starts with the first picture fed after its last
// unit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kq {

// Longest time a fed library may go without handing back a unit.
inline constexpr std::chrono::milliseconds kLibraryAnswerLimit{2000};

// The error of the encode call that finds the library silent: "El codificador no respondió en
// 2000 ms", the Windows encoder's text.
inline std::string library_silent_text() {
  return "El codificador no respondió en " + std::to_string(kLibraryAnswerLimit.count()) + " ms";
}

class LibraryAnswers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `clock` reads the time; the steady clock when empty.
  explicit LibraryAnswers(Clock clock = {}) : clock_(std::move(clock)) {}

  // A picture went to the library.
  void fed() {
    if (!waiting_since_) waiting_since_ = now();
  }
  // The library handed back a unit.
  void answered() { waiting_since_.reset(); }
  // The library refused a picture.
  void refused() { stopped_ = true; }
  // A new instance of the library replaced the one fed: what that one held is not waited for.
  void restarted() { waiting_since_.reset(); }

  // Looks at the time: true, and for good, once the library refused a picture or a unit has been
  // waited for the whole limit.
  bool check() {
    if (!stopped_ && waiting_since_ && now() - *waiting_since_ >= kLibraryAnswerLimit) {
      stopped_ = true;
    }
    return stopped_;
  }
  // What the last check found (or a refusal since).
  bool stopped() const { return stopped_; }

 private:
  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  Clock clock_;
  std::optional<TimePoint> waiting_since_;  // the first picture fed after the last unit
  bool stopped_ = false;
};

}  // namespace kq
